#!/usr/bin/env bash
# The clock drift benchmark for bench/run: bench/clock_drift.py BUILD_DIR.
exec python3 "$(dirname "$0")/clock_drift.py" "${1:-build}"
