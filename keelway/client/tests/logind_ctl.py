#!/usr/bin/python3
"""Drives the logind double of the sleep and wake tests on the bus that
DBUS_SYSTEM_BUS_ADDRESS names: `list` prints one line "what|who|mode" per inhibitor,
`sleep` and `wake` emit PrepareForSleep(true) and PrepareForSleep(false)."""
import sys

import dbus

bus = dbus.SystemBus()
obj = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
if sys.argv[1] == "list":
    manager = dbus.Interface(obj, "org.freedesktop.login1.Manager")
    for what, who, _why, mode, _uid, _pid in manager.ListInhibitors():
        print("%s|%s|%s" % (what, who, mode))
else:
    mock = dbus.Interface(obj, "org.freedesktop.DBus.Mock")
    mock.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                    [dbus.Boolean(sys.argv[1] == "sleep")])
