#!/usr/bin/python3
"""A stand-in for sync that kills its caller with SIGKILL: the fetcher syncs
its tree and manifest just before it writes the versions file that marks the
cache whole, so the fetch stops with everything in place but the mark."""
import os
import signal

os.kill(os.getppid(), signal.SIGKILL)
