#!/usr/bin/python3
"""A Secret Service that takes its bus name and never answers.

It owns org.freedesktop.secrets on the session bus (so that no real keyring is started for
that name), prints "ready" and then never reads its connection again: every call to it
waits for an answer that does not come, as with a hung keyring daemon.
"""
import sys
import time

import dbus

bus = dbus.SessionBus()
reply = bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    print("name taken", file=sys.stderr, flush=True)
    sys.exit(1)
print("ready", flush=True)
while True:
    time.sleep(3600)
