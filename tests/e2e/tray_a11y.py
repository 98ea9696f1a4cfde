"""Reads zorv-desktop's tray tooltip and tray menu from outside the process, through the
accessibility bus (AT-SPI) of the D-Bus session named by DBUS_SESSION_BUS_ADDRESS.

  tray_a11y.py tooltip   waits for the program's tooltip window and prints its text
  tray_a11y.py menu      with the tray menu open, moves the keyboard highlight onto its first
                         item and prints every entry of the menu with its screen rectangle

Output: one JSON object on stdout. Needs Debian's python3-pyatspi and xdotool.
"""
import json
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

APP = "zorv-desktop"


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == APP:
            return a
    return None


def tooltip(limit_s=8.0):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        a = app()
        if a is not None:
            for i in range(a.childCount):
                c = a.getChildAtIndex(i)
                if c is not None and c.getRole() == pyatspi.ROLE_TOOL_TIP:
                    return {"tooltip": c.name}
        time.sleep(0.2)
    return {"tooltip": None}


def menu(limit_s=10.0):
    # An open popup menu is not among the application's children; it shows up as the parent
    # of the item that takes the keyboard highlight.
    found = {}

    def on_focus(event):
        if found or event.detail1 != 1:
            return
        item = event.source
        if item is None or item.getRole() != pyatspi.ROLE_MENU_ITEM:
            return
        parent = item.parent
        entries = []
        for i in range(parent.childCount):
            c = parent.getChildAtIndex(i)
            x, y, w, h = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            entries.append({"role": c.getRoleName(), "name": c.name, "rect": [x, y, w, h]})
        found.update(role=parent.getRoleName(), entries=entries)
        pyatspi.Registry.stop()

    def press_down():
        subprocess.run(["xdotool", "key", "Down"], check=False)
        return False

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    GLib.timeout_add(300, press_down)
    GLib.timeout_add(int(limit_s * 1000), lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    return found or {"entries": None}


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "tooltip":
        print(json.dumps(tooltip(), ensure_ascii=False))
    elif what == "menu":
        print(json.dumps(menu(), ensure_ascii=False))
    else:
        sys.exit(f"usage: {sys.argv[0]} tooltip|menu")
