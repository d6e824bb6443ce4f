#!/usr/bin/env python3
"""The pod entry point and the Kubernetes manifests agree: what the entry
point takes from a pod (the ordinal in the host name, the volume's path, the
monitor's socket, the ports it forwards) is what the manifests give it, and
the identities it derives are the ones the README promises. The flash image
is made with the build's devsim-flash, and an image already there is kept.

Usage: manifests_test.py DEVSIM_FLASH
"""
import os
import re
import subprocess
import sys
import tempfile
import types

import yaml

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEVSIM_FLASH = sys.argv[1]
failures = []


def check(what, condition, detail=""):
    print("%s: %s%s" % ("ok" if condition else "FAIL", what, "" if condition else " " + str(detail)))
    if not condition:
        failures.append(what)


def load_entry_point():
    path = os.path.join(ROOT, "deploy", "container", "devsim-pod")
    # The entry point is a script without ".py": its source runs in a module
    # of its own.
    module = types.ModuleType("devsim_pod")
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


pod = load_entry_point()


def manifest(name):
    with open(os.path.join(ROOT, "deploy", "kubernetes", name)) as f:
        return list(yaml.safe_load_all(f))


def env_of(container):
    return {e["name"]: e["value"] for e in container.get("env", [])}


def identity_cases():
    """Identities from the environment and the host name, and refusals."""
    ok = [
        ("board-17", {}, {"ordinal": 17, "mac": "02-00-00-00-00-11", "device_name": "board-17"}),
        ("board-0", {}, {"ordinal": 0, "mac": "02-00-00-00-00-00"}),
        ("board-16777215", {}, {"mac": "02-00-00-FF-FF-FF"}),
        ("board-1000", {"DEVSIM_IP_FIRST": "10.1.0.10", "DEVSIM_MASK": "255.255.0.0"},
         {"ip": "10.1.3.242", "mask": "255.255.0.0"}),
        ("pod", {"DEVSIM_ORDINAL": "5"}, {"ordinal": 5, "mac": "02-00-00-00-00-05"}),
        ("board-3", {"DEVSIM_MAC": "02:aa:bb:cc:dd:ee"}, {"mac": "02-AA-BB-CC-DD-EE"}),
        ("board-pool-6b7c9d8f5-k2x4z", {"DEVSIM_IDENTITY": "name"},
         {"ordinal": None, "device_name": "6b7c9d8f5-k2x4z"}),
    ]
    for hostname, env, expected in ok:
        try:
            board = pod.identity(env, hostname)
        except pod.Refusal as error:
            check(f"identity of {hostname} {env}", False, error)
            continue
        got = {key: (str(board[key]) if key in ("ip", "mask") else board.get(key))
               for key in expected}
        check(f"identity of {hostname} {env}", got == expected, f"{got} != {expected}")
    # A name of a pool gets a MAC of its own, locally administered, unicast.
    pool = {pod.identity({"DEVSIM_IDENTITY": "name"}, f"board-pool-6b7c9d8f5-{s}")["mac"]
            for s in ("k2x4z", "k2x4b", "x9zzq")}
    check("pool boards get different MAC addresses", len(pool) == 3, pool)
    check("and locally administered unicast ones", all(m.startswith("02-") for m in pool), pool)
    check("the device name is at most the 15 characters NetBIOS finds",
          len(pod.identity({"DEVSIM_IDENTITY": "name"}, "x" * 40)["device_name"]) == 15)
    refused = [
        ("board", {}, "ends in no ordinal"),
        ("board-017", {}, "ends in no ordinal"),
        ("board-16777216", {}, "a number from 0"),
        ("pod", {"DEVSIM_ORDINAL": "-1"}, "a number from 0"),
        ("board-1", {"DEVSIM_IDENTITY": "random"}, "ordinal or name"),
        ("board-1", {"DEVSIM_MAC": "02-00-00-00-00"}, "six bytes"),
        ("board-300", {"DEVSIM_IP_FIRST": "192.168.0.3", "DEVSIM_MASK": "255.255.255.0"},
         "is not a host of 192.168.0.0/24"),
        ("board-252", {"DEVSIM_IP_FIRST": "192.168.0.3", "DEVSIM_MASK": "255.255.255.0"},
         "is not a host"),
        ("board-1", {"DEVSIM_IP_FIRST": "255.255.255.255"}, "no IPv4 address"),
        ("board-1", {"DEVSIM_IP_FIRST": "10.0.0"}, "an IPv4 address"),
        ("x-pool", {"DEVSIM_IDENTITY": "name", "DEVSIM_IP_FIRST": "10.0.0.1"}, "needs an ordinal"),
    ]
    for hostname, env, reason in refused:
        try:
            board = pod.identity(env, hostname)
            check(f"{hostname} {env} is refused", False, board)
        except pod.Refusal as error:
            check(f"{hostname} {env} is refused: {reason}", reason in str(error), error)


def image_cases():
    with tempfile.TemporaryDirectory() as work:
        board = pod.identity({"DEVSIM_IP_FIRST": "192.168.0.3", "DEVSIM_MASK": "255.255.254.0"},
                             "board-17")
        # A partial image of a start that was stopped half way is not taken.
        with open(os.path.join(work, "FLASH_NE64.ini.new"), "wb") as f:
            f.write(b"half")
        made = pod.make_image(work, board, DEVSIM_FLASH, os.path.join(ROOT, "assets", "web"))
        image = os.path.join(work, "FLASH_NE64.ini")
        show = subprocess.run([DEVSIM_FLASH, image, "show"], capture_output=True, text=True).stdout
        listing = subprocess.run([DEVSIM_FLASH, image, "ls"], capture_output=True, text=True).stdout
        check("a new image is made", made and os.path.exists(image))
        check("with the board's MAC and address",
              "02-00-00-00-00-11" in show and "192.168.0.20" in show, show)
        check("and its name", re.search(r"device name\s+board-17", show), show)
        check("and the site's home page", re.search(r"^0 ", listing, re.M), listing)
        check("nothing partial is left", os.listdir(work) == ["FLASH_NE64.ini"], os.listdir(work))
        with open(image, "rb") as f:
            before = f.read()
        other = pod.identity({}, "board-18")
        made = pod.make_image(work, other, DEVSIM_FLASH, os.path.join(ROOT, "assets", "web"))
        with open(image, "rb") as f:
            check("an image that is there is kept as it is", not made and f.read() == before)
    # The capture switch beside the image.
    with tempfile.TemporaryDirectory() as work:
        command = pod.devsim_command({}, work)
        check("no capture without the switch", "--pcap-out" not in command, command)
        check("forwards listen on the pod's addresses", "user,listen=any" in command, command)
        open(os.path.join(work, pod.CAPTURE_SWITCH), "w").close()
        command = pod.devsim_command({"DEVSIM_RESTRICT": "on"}, work)
        check("capture.on records into capture.pcap",
              command[command.index("--pcap-out") + 1] == os.path.join(work, "capture.pcap"),
              command)
        check("DEVSIM_RESTRICT=on keeps the device in", "user,listen=any,restrict=on" in command)


def manifest_cases():
    (stateful,) = manifest("statefulset.yaml")
    (service,) = manifest("service.yaml")
    (deployment,) = manifest("deployment.yaml")
    (kustomization,) = manifest("kustomization.yaml")
    with open(os.path.join(ROOT, "deploy", "container", "Containerfile")) as f:
        containerfile = f.read()
    user = re.search(r"^USER (\d+):(\d+)$", containerfile, re.M)
    mount_point = pod.DEFAULT_DIR
    for what, workload, mode in (("StatefulSet", stateful, "ordinal"),
                                 ("Deployment", deployment, "name")):
        pod_template = workload["spec"]["template"]["spec"]
        (container,) = pod_template["containers"]
        env = env_of(container)
        check(f"{what}: identity {mode}", env.get("DEVSIM_IDENTITY") == mode, env)
        check(f"{what}: the image's user runs it",
              user and pod_template["securityContext"]["runAsUser"] == int(user.group(1))
              and pod_template["securityContext"]["fsGroup"] == int(user.group(2)),
              pod_template["securityContext"])
        check(f"{what}: the image is kept where the entry point keeps it",
              env.get("DEVSIM_DIR", mount_point) == mount_point, env)
        ports = {p["name"]: p["containerPort"] for p in container["ports"]}
        check(f"{what}: the ports are the ones the entry point forwards", ports == pod.POD_PORTS,
              ports)
        ready = container["readinessProbe"]["httpGet"]
        check(f"{what}: ready when the home page answers on the web port",
              ready["path"] == "/" and ready["port"] == "web", ready)
        alive = container["livenessProbe"]["exec"]["command"]
        check(f"{what}: alive when the monitor answers on the entry point's socket",
              alive == ["devsim-monitor", pod.DEFAULT_MONITOR, "status"], alive)
        check(f"{what}: the image is the one kustomize renames",
              container["image"].split(":")[0] == kustomization["images"][0]["name"],
              container["image"])
        labels = workload["spec"]["template"]["metadata"]["labels"]
        check(f"{what}: the selector picks its pods",
              workload["spec"]["selector"]["matchLabels"].items() <= labels.items())
    # The ordinal in the host name: StatefulSet NAME's pods are NAME-0, NAME-1...
    name = stateful["metadata"]["name"]
    check("StatefulSet: its pods' names carry the ordinal",
          pod.identity({}, f"{name}-42")["ordinal"] == 42)
    claims = [c["metadata"]["name"] for c in stateful["spec"]["volumeClaimTemplates"]]
    check("StatefulSet: a claim per board for the flash volume", claims == ["flash"], claims)
    (container,) = stateful["spec"]["template"]["spec"]["containers"]
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    check("StatefulSet: the claim is mounted where the entry point keeps the image",
          mounts == {"flash": mount_point}, mounts)
    (container,) = deployment["spec"]["template"]["spec"]["containers"]
    check("Deployment: no volume (podman shares an emptyDir between replicas)",
          "volumeMounts" not in container and "volumes" not in deployment["spec"]["template"]["spec"])
    labels = stateful["spec"]["template"]["metadata"]["labels"]
    check("Service: headless, named as the StatefulSet's serviceName",
          service["spec"]["clusterIP"] == "None"
          and service["metadata"]["name"] == stateful["spec"]["serviceName"])
    check("Service: selects the StatefulSet's pods", service["spec"]["selector"] == labels)
    check("Service: the boards' ports",
          {p["name"]: p["port"] for p in service["spec"]["ports"]} == pod.POD_PORTS)
    check("kustomization: the StatefulSet and its Service",
          sorted(kustomization["resources"]) == ["service.yaml", "statefulset.yaml"])


identity_cases()
image_cases()
manifest_cases()
print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
