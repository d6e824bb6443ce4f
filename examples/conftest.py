# Lets these tests run straight from a checkout after a build: the devsim
# package from python/, the programs from build/ (or DEVSIM_BUILD). Where the
# package is installed, pytest loads its plugin by itself.
import os
import sys

checkout = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(checkout, "python"))
os.environ.setdefault("DEVSIM_BUILD", os.path.join(checkout, "build"))
pytest_plugins = ["devsim.pytest_plugin"]
