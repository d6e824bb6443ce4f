"""python3 -m devsim: the devsim-monitor command."""
import sys

from .cli import main

sys.exit(main(sys.argv[1:]))
