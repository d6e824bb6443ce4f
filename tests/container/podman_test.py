#!/usr/bin/env python3
"""The container image and the Kubernetes manifests, played by podman as a
user plays them: scripts/image builds the image; `podman run` of it serves
the home page on a published 127.0.0.1 port, answers Telnet and, in the
pod's network namespace, FTP with a passive data connection; SIGTERM
saves the flash image to the volume and a second run on it keeps the
address changed through the web form. `podman kube play` of the Deployment
and of the StatefulSet's pod template (as pods board-0..2 with their claims,
as the StatefulSet controller makes them) brings up 3 boards with different
MAC addresses, each StatefulSet board with its own volume, and `podman kube
down` leaves nothing behind but the claims' volumes, which a second play
takes up again. It prints the image's size, a board's start time and its
memory and idle CPU ("measure:" lines).

All traffic goes to the loopback range: podman's ports published on
127.0.0.1, or curl run in a pod's own network namespace. The devices run with restrict=on.

Usage: podman_test.py FACTORY_PASSWORD DEVSIM_FLASH
Exits 77 (skipped, with the reason) where podman cannot run containers here.
"""
import copy
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PASSWORD, DEVSIM_FLASH = sys.argv[1:3]
PREFIX = "devsim-test-%x" % os.getpid()
IMAGE = "localhost/devsim-test:%x" % os.getpid()
ENV = dict(os.environ, CONTAINERS_CONF=os.path.join(ROOT, "deploy", "container",
                                                    "containers.conf"))
PATIENCE = 120  # seconds anything awaited may take at most
BOARDS = 3
failures = []


def check(what, condition, detail=""):
    print("%s: %s%s" % ("ok" if condition else "FAIL", what, "" if condition else " " + str(detail)),
          flush=True)
    if not condition:
        failures.append(what)
    return condition


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(77)


def podman(*args, check_status=True, timeout=PATIENCE):
    done = subprocess.run(["podman"] + list(args), env=ENV, capture_output=True, text=True,
                          timeout=timeout)
    if check_status and done.returncode != 0:
        raise RuntimeError("podman %s: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


def logs(container):
    """What the container wrote (podman logs gives its stderr on stderr)."""
    done = subprocess.run(["podman", "logs", container], env=ENV, capture_output=True, text=True,
                          timeout=PATIENCE)
    return done.stdout + done.stderr


def until(condition, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(url, netns_pid=None):
    """The page at url (HTTP status, body), fetched with curl; in the network
    namespace of process netns_pid when given."""
    command = ["curl", "-s", "-m", "5", "-o", "-", "-w", "\n%{http_code}", url]
    if netns_pid:
        command = ["nsenter", "-t", str(netns_pid), "-n"] + command
    done = subprocess.run(command, capture_output=True, text=True, errors="replace")
    body, _, code = done.stdout.rpartition("\n")
    return code, body


def page_field(body, name):
    match = re.search(r"<td id=%s>([^<\n]*)" % name, body)
    return match.group(1) if match else None


def home_page(port, netns_pid=None):
    code, body = curl("http://127.0.0.1:%d/" % port, netns_pid)
    return body if code == "200" else None


def status(container):
    out = podman("exec", container, "devsim-monitor", "/run/devsim/monitor", "status",
                 check_status=False)
    try:
        return json.loads(out.splitlines()[-1])
    except (IndexError, ValueError):
        return {}


def telnet_login(port):
    """A Telnet login with the factory user through the real telnet client."""
    script = """
set timeout 20
proc want {pattern} {
  expect {
    -ex $pattern {}
    timeout { puts "no '$pattern'"; exit 1 }
    eof { puts "closed before '$pattern'"; exit 1 }
  }
}
spawn telnet 127.0.0.1 %d
want "User name:"
send "ADMIN\\r"
want "Password:"
send -- "%s\\r"
want "Main menu"
exit 0
""" % (port, PASSWORD)
    return subprocess.run(["expect", "-c", script], capture_output=True, timeout=60).returncode == 0


def snapshot():
    """What podman holds: containers, pods, volumes, networks (by name)."""
    return {
        "containers": set(podman("ps", "-a", "--format", "{{.Names}}").split()),
        "pods": set(podman("pod", "ps", "--format", "{{.Name}}").split()),
        "volumes": set(podman("volume", "ls", "--format", "{{.Name}}").split()),
        "networks": set(podman("network", "ls", "--format", "{{.Name}}").split()),
    }


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pid_of(container):
    return int(podman("inspect", "--format", "{{.State.Pid}}", container).strip())


def flash_show(volume):
    mountpoint = podman("volume", "inspect", "--format", "{{.Mountpoint}}", volume).strip()
    return subprocess.run([DEVSIM_FLASH, os.path.join(mountpoint, "FLASH_NE64.ini"), "show"],
                          capture_output=True, text=True).stdout


def preflight():
    if not shutil.which("podman"):
        skip("podman is not installed (scripts/setup installs it)")
    if os.geteuid() != 0:
        skip("needs root: the base image is made with mmdebstrap, boards are reached with nsenter")
    for tool in ("mmdebstrap", "curl", "expect", "telnet", "nsenter"):
        if not shutil.which(tool):
            skip(tool + " is not installed (scripts/setup installs it)")
    done = subprocess.run(["podman", "info"], env=ENV, capture_output=True, text=True)
    if done.returncode != 0:
        skip("podman cannot run here: " + done.stderr.strip()[-300:])


def build_image():
    started = time.monotonic()
    done = subprocess.run([os.path.join(ROOT, "scripts", "image"), "--tag", IMAGE,
                           "-D", "DEVSIM_FACTORY_PASSWORD=" + PASSWORD],
                          capture_output=True, text=True)
    if not check("scripts/image builds the image", done.returncode == 0,
                 (done.stdout + done.stderr)[-3000:]):
        return False
    size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE).strip())
    print("measure: image %s, %.0f MB, built in %.0f s" % (IMAGE, size / 1e6,
                                                             time.monotonic() - started))
    return True


def run_board(name, volume, web, telnet):
    podman("run", "-d", "--name", name, "--hostname", "board-7", "-e", "DEVSIM_RESTRICT=on",
           "-v", volume + ":/var/lib/devsim", "-p", "127.0.0.1:%d:8080" % web,
           "-p", "127.0.0.1:%d:2323" % telnet, IMAGE)


def single_board():
    volume, web, telnet = PREFIX + "-flash", free_port(), free_port()
    podman("volume", "create", volume)
    first = PREFIX + "-first"
    started = time.monotonic()
    run_board(first, volume, web, telnet)
    body = until(lambda: home_page(web))
    if not check("podman run: the home page answers on the published 127.0.0.1 port", body,
                 logs(first)):
        return
    print("measure: a board's start in a container, podman run to its home page: %.2f s"
          % (time.monotonic() - started))
    check("it names the board and its MAC from the host name",
          page_field(body, "name") == "board-7" and page_field(body, "mac") == "02-00-00-00-00-07",
          body[:600])
    check("Telnet answers and logs in", telnet_login(telnet))
    # In the pod's network namespace its forwards listen on every address,
    # 127.0.0.2 here, the FTP server's passive data port too.
    pid = pid_of(first)
    listing = subprocess.run(
        ["nsenter", "-t", str(pid), "-n", "curl", "-s", "-m", "30", "--ftp-pasv",
         "--ftp-skip-pasv-ip", "ftp://ADMIN:%s@127.0.0.2:2121/" % PASSWORD],
        capture_output=True, text=True, errors="replace")
    check("FTP, passive: a listing through another address of the pod",
          listing.returncode == 0 and re.search(r"\b0\.HTM\b", listing.stdout, re.I),
          (listing.returncode, listing.stdout[:300], listing.stderr[:300]))
    check("the monitor answers in the pod", status(first).get("state") == "running")

    # A new address through the network page's form, as the browser sends
    # it: "Save and restart" stores it on trial and the device restarts with
    # it (the entry point's --reboot); "Apply" on the trial validates it.
    form = "http://127.0.0.1:%d/2?Ii=192.168.0.44&Is=255.255.254.0&Ig=192.168.0.1&E=A&em=1" % web
    check("the network form saves the new address", curl(form + "&es=1")[0] == "200")
    # The page says so once the device runs on trial (its trial note is
    # marked); until the restart, 2 s after the page, the former set runs.
    def on_trial():
        code, body = curl("http://127.0.0.1:%d/2" % web)
        return code == "200" and "<p id=trial class=note disabled>" in body
    check("the device restarts with it on trial", until(on_trial))
    check("and shows it", page_field(home_page(web) or "", "ip") == "192.168.0.44")
    check("Apply validates it", curl(form)[0] == "200" and not until(on_trial, 0))
    stopped = time.monotonic()
    podman("stop", "-t", "30", first)
    print("measure: podman stop (SIGTERM, the image saved): %.2f s" % (time.monotonic() - stopped))
    check("SIGTERM ends the board normally",
          podman("inspect", "--format", "{{.State.ExitCode}}", first).strip() == "0")
    shown = flash_show(volume)
    check("the volume's image holds the new address as the valid set",
          re.search(r"IP address\s+192\.168\.0\.44", shown) and "temporary" not in shown, shown)

    second = PREFIX + "-second"
    run_board(second, volume, web, telnet)
    body = until(lambda: home_page(web))
    check("a second run on the volume keeps the address",
          body and page_field(body, "ip") == "192.168.0.44", body)
    check("and says it kept the image", "kept as it is" in logs(second))
    podman("rm", "-f", "-t", "30", first, second)
    podman("volume", "rm", volume)


def load(name):
    with open(os.path.join(ROOT, "deploy", "kubernetes", name)) as f:
        return yaml.safe_load(f)


def for_this_test(pod):
    """The pod template with the test's image, restrict=on, and no published
    ports: podman publishes a containerPort without hostPort on every
    address of the host."""
    pod = copy.deepcopy(pod)
    (container,) = pod["containers"]
    container["image"] = IMAGE
    container["env"].append({"name": "DEVSIM_RESTRICT", "value": "on"})
    container.pop("ports")
    return pod


def play(documents):
    path = os.path.join(WORK, "play.yaml")
    with open(path, "w") as f:
        yaml.safe_dump_all(documents, f)
    # The default network: kube play would otherwise make one of its own
    # that kube down leaves.
    podman("kube", "play", "--network", "podman", path, timeout=300)
    return path


def deployment():
    pool = load("deployment.yaml")
    pool["metadata"]["name"] = PREFIX + "-pool"
    pool["spec"]["replicas"] = BOARDS
    pool["spec"]["template"]["spec"] = for_this_test(pool["spec"]["template"]["spec"])
    before = snapshot()
    path = play([pool])
    containers = ["%s-pool-pod-%d-devsim" % (PREFIX, n) for n in range(BOARDS)]
    macs = set()
    for name in containers:
        pid = pid_of(name)
        body = until(lambda: home_page(8080, pid))
        check("Deployment: %s serves its home page in its pod" % name, body)
        macs.add(page_field(body or "", "mac"))
    check("Deployment: %d boards with different MAC addresses" % BOARDS,
          len(macs) == BOARDS and None not in macs, macs)
    podman("kube", "down", path, timeout=300)
    check("Deployment: kube down leaves no container, pod, volume or network",
          snapshot() == before, snapshot())


def stateful_pods(ports):
    """The StatefulSet's pods as its controller makes them: board-N with the
    claim flash-board-N, each web port published on 127.0.0.1."""
    stateful = load("statefulset.yaml")
    name = stateful["metadata"]["name"]
    template = stateful["spec"]["template"]
    (claim,) = stateful["spec"]["volumeClaimTemplates"]
    documents = []
    for n in range(BOARDS):
        claim_name = "%s-%s-%s-%d" % (PREFIX, claim["metadata"]["name"], name, n)
        documents.append({"apiVersion": "v1", "kind": "PersistentVolumeClaim",
                          "metadata": {"name": claim_name}, "spec": claim["spec"]})
        pod = for_this_test(template["spec"])
        pod["hostname"] = "%s-%d" % (name, n)
        pod["containers"][0]["ports"] = [{"name": "web", "containerPort": 8080,
                                           "hostIP": "127.0.0.1", "hostPort": ports[n]}]
        pod["volumes"] = [{"name": claim["metadata"]["name"],
                            "persistentVolumeClaim": {"claimName": claim_name}}]
        documents.append({"apiVersion": "v1", "kind": "Pod",
                          "metadata": {"name": "%s-%s-%d" % (PREFIX, name, n),
                                       "labels": template["metadata"]["labels"]},
                          "spec": pod})
    return documents


def statefulset():
    ports = [free_port() for _ in range(BOARDS)]
    documents = stateful_pods(ports)
    claims = [d["metadata"]["name"] for d in documents if d["kind"] == "PersistentVolumeClaim"]
    before = snapshot()
    for round_ in ("first", "second"):
        # The second time the claims are there, and the pods take them up.
        path = play([d for d in documents if round_ == "first" or d["kind"] == "Pod"])
        for n in range(BOARDS):
            body = until(lambda: home_page(ports[n]))
            mac = "02-00-00-00-00-%02X" % n
            check("StatefulSet %s play: board-%d answers on its 127.0.0.1 port as MAC %s"
                  % (round_, n, mac),
                  body and page_field(body, "mac") == mac and page_field(body, "name")
                  == "board-%d" % n, (body or "")[:400])
            container = "%s-board-%d-devsim" % (PREFIX, n)
            mounts = json.loads(podman("inspect", "--format", "{{json .Mounts}}", container))
            check("StatefulSet: board-%d has its own volume" % n,
                  [m.get("Name") for m in mounts] == [claims[n]], mounts)
            check("StatefulSet: the volume holds board-%d's image" % n,
                  "MAC address        " + mac in flash_show(claims[n]))
            if round_ == "second":
                check("StatefulSet: board-%d kept its image" % n,
                      "kept as it is" in logs(container))
        if round_ == "first":
            measure([("%s-board-%d-devsim" % (PREFIX, n)) for n in range(BOARDS)])
        podman("kube", "down", path, timeout=300)
        left = snapshot()
        check("StatefulSet %s down: no container, pod or network left, the claims' volumes kept"
              % round_,
              {k: v for k, v in left.items() if k != "volumes"}
              == {k: v for k, v in before.items() if k != "volumes"}
              and left["volumes"] == before["volumes"] | set(claims), left)
    podman("volume", "rm", *claims)
    check("StatefulSet: nothing left once the volumes are removed", snapshot() == before)


def measure(containers):
    """Memory and idle CPU of running boards, as the node sees them."""
    pids = [pid_of(c) for c in containers]
    time.sleep(5)  # past the start
    used = [cpu_seconds(p) for p in pids]
    seconds = 30
    time.sleep(seconds)
    share = [(cpu_seconds(p) - u) / seconds for p, u in zip(pids, used)]
    memory = podman("stats", "--no-stream", "--format", "{{.MemUsage}}", *containers)
    print("measure: idle CPU per board over %d s: %s" % (
        seconds, ", ".join("%.3f%%" % (100 * s) for s in share)))
    print("measure: memory per board (the container's cgroup): %s"
          % ", ".join(line.split("/")[0].strip() for line in memory.splitlines()))


preflight()
WORK = tempfile.mkdtemp(prefix="devsim-container-")
started = time.monotonic()
try:
    if build_image():
        for part in (single_board, deployment, statefulset):
            try:
                part()
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                check(part.__name__ + " runs to its end", False, error)
finally:
    # Whatever a failure left: this test's containers, pods, volumes, image.
    for listing, removal in ((["pod", "ps", "-q"], ["pod", "rm"]), (["ps", "-aq"], ["rm"])):
        ids = podman(*listing, "--filter", "name=" + PREFIX, check_status=False).split()
        if ids:
            podman(*removal, "-f", "-t", "5", *ids, check_status=False)
    left = [v for v in podman("volume", "ls", "--format", "{{.Name}}", check_status=False).split()
            if v.startswith(PREFIX)]
    if left:
        podman("volume", "rm", "-f", *left, check_status=False)
    podman("rmi", IMAGE, check_status=False)
    shutil.rmtree(WORK, ignore_errors=True)
print("container tests: %.0f s" % (time.monotonic() - started))
print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
