#!/usr/bin/env bash
# The monitor's benchmark for bench/run: bench/monitor.py BUILD_DIR.
exec python3 "$(dirname "$0")/monitor.py" "${1:-build}"
