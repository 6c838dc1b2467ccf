#!/usr/bin/python3
"""Reads the real rillsend and rillhost windows as a screen reader does, through AT-SPI.

    tst_atspi.py RILLSEND RILLHOST

Runs both programs on an X server of its own (Xvfb; RILLSTONE_TEST_DISPLAY=:N chooses its
display) with a D-Bus session of its own (dbus-run-session), whose accessibility bus (at-spi2-core)
is switched on as a screen reader switches it on. A loopback peer sends lines to rillsend and to rillhost, so their lists hold rows.
Then it checks what AT-SPI gives: the lists have the role "list", their row count and the rows in
view as list items with their text; the text boxes, buttons, check boxes and option buttons have
names, and no two of one window the same. It opens each program's statistics window by its key
(Ctrl+I, typed with xdotool): a frame named by its title, whose figures read with their headings
and whose table of clients is named by its caption. Last, rillsend's Import text File opens its
file dialog in the folder of the program that was run (not in the window program's own).

Exit 0 when every check holds, 1 when one fails, 77 (skipped) with the reason when Xvfb,
xdotool, dbus-run-session, at-spi2-core or pyatspi is missing.
"""

import importlib.util
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
BUS_LAUNCHER_PLACES = ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")

# What each window must show through AT-SPI: the names of its controls by role.
EXPECTED = {
    "rillsend": {
        "text": {"Server's IP", "Port", "Input Data to Send", "Interval in Milliseconds"},
        # Connected from start-up, so the toggle reads "Disconnect".
        "push button": {"Disconnect", "Clear data to send", "Clear data from and to server",
                        "Clear data from server", "Send Data Once", "Clear All Data",
                        "Import text File", "Start Auto", "Stop Auto"},
        "list": {"From Server", "To Server"},
        "check box": {"Enable Message Display", "Randomize Data"},
    },
    "rillhost": {
        "text": {"Host IP", "Port to listen on", "Local port to connect from", "Text to send",
                 "Auto Send interval in seconds", "Host Port", "Box"},
        "push button": {"Start", "Stop", "Send", "Clear Box", "Connect", "Disconnect", "About"},
        "list": {"Received data", "Status"},
        "check box": {"Specify Local Port", "Auto Send"},
        "radio button": {"TCP", "UDP", "Send text to Host IP", "Send text to Local Port", "Timer",
                         "Burst Pkts"},
    },
}
TITLES = {"rillsend": "Rillstone's TCP Client  ", "rillhost": "Rillstone's UDP Server"}
NAMED_ROLES = ("text", "push button", "check box", "radio button", "list")
LINES_TO_CLIENT = [b"line %d\r\n" % i for i in range(3)]
ARRIVALS_AT_SERVER = [b"first arrival", b"second arrival"]


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def missing_tool():
    for tool, package in (("Xvfb", "xvfb"), ("xdotool", "xdotool"), ("dbus-run-session", "dbus-daemon")):
        if not shutil.which(tool):
            return "%s is not installed (%s)" % (tool, package)
    if not any(os.access(place, os.X_OK) for place in BUS_LAUNCHER_PLACES):
        return "at-spi-bus-launcher is not installed (at-spi2-core)"
    if importlib.util.find_spec("pyatspi") is None:
        return "pyatspi is not installed for %s (python3-pyatspi)" % sys.executable
    return None


def stop(process):
    """Ends a process as its user would (its X socket and lock go with it), or kills it."""
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_x_server():
    """Xvfb on the first free display, which it takes atomically and names once it listens, or on
    the display that RILLSTONE_TEST_DISPLAY names (":131"). It does not reset when its last
    client goes (the accessibility bus's launcher is one that comes and goes): a program that
    connects during a reset would fail to start."""
    read_end, write_end = os.pipe()
    chosen = os.environ.get("RILLSTONE_TEST_DISPLAY", "")
    arguments = [chosen] if chosen else []
    server = subprocess.Popen(["Xvfb"] + arguments + ["-displayfd", str(write_end), "-screen", "0",
                               "1024x768x24", "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if not select.select([read_end], [], [], 0.5)[0]:
            continue
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip() or server.poll() is not None:
        server.kill()
        server.wait()
        skip("Xvfb did not start")
    return server, ":" + number.decode().strip()


def outer(programs):
    reason = missing_tool()
    if reason:
        skip(reason)
    with tempfile.TemporaryDirectory(prefix="rill-atspi-") as folder:
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(folder, "cache"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        for name in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        server, display = start_x_server()
        env["DISPLAY"] = display
        try:
            inner = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                    "--inner"] + programs, env=env, timeout=240)
            return inner.returncode
        except subprocess.TimeoutExpired:
            print("FAIL: the checks did not end within 240 s")
            return 1
        finally:
            stop(server)


# --- inside the D-Bus session ------------------------------------------------------------------

def switch_accessibility_on():
    """Starts the session's accessibility bus and turns it on, as a screen reader does."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 10000, None)


class Peers:
    """A server for rillsend that sends it LINES_TO_CLIENT, and a client of rillhost."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.client_port = self.listener.getsockname()[1]
        probe = socket.create_server(("127.0.0.1", 0))
        self.server_port = probe.getsockname()[1]
        probe.close()
        self.connections = []
        self.accepted = threading.Thread(target=self.serve, daemon=True)
        self.accepted.start()

    def serve(self):
        self.listener.settimeout(60)
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connections.append(connection)
        for line in LINES_TO_CLIENT:
            connection.sendall(line)
            time.sleep(0.2)  # one arrival, one row

    def send_to_server(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                connection = socket.create_connection(("127.0.0.1", self.server_port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.connections.append(connection)
        for data in ARRIVALS_AT_SERVER:
            connection.sendall(data)
            time.sleep(0.2)


def tree(node, depth=0):
    """Every accessible under node, with its role name and name."""
    found = []
    try:
        count = node.childCount
    except Exception:
        return found
    for index in range(count):
        child = node.getChildAtIndex(index)
        if child is None:
            continue
        found.append(child)
        if depth < 12:
            found.extend(tree(child, depth + 1))
    return found


def application(pyatspi, name, deadline):
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


class Checks:
    def __init__(self):
        self.failures = 0

    def check(self, condition, what):
        print(("PASS: " if condition else "FAIL: ") + what)
        if not condition:
            self.failures += 1
        return condition


def list_rows(pyatspi, node):
    """The row count a screen reader reads, and the texts of the rows it is given."""
    try:
        rows = node.queryTable().nRows
    except NotImplementedError:
        rows = -1
    items = []
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            items.append((child.getRoleName(), child.name))
    return rows, items


def check_window(pyatspi, checks, program, app, rows_wanted):
    tops = [(app.getChildAtIndex(index).getRoleName(), app.getChildAtIndex(index).name)
            for index in range(app.childCount)]
    checks.check(tops == [("frame", TITLES[program])],
                 "%s: the window is a frame named by its title %s" % (program, tops))
    nodes = tree(app)
    by_role = {}
    for node in nodes:
        by_role.setdefault(node.getRoleName(), []).append(node)

    for role, names in EXPECTED[program].items():
        found = sorted(node.name for node in by_role.get(role, []))
        checks.check(set(found) == names,
                     "%s: the %s names are %s (wanted %s)" % (program, role, found, sorted(names)))
    for role in NAMED_ROLES:
        names = [node.name for node in by_role.get(role, [])]
        checks.check(all(name.strip() for name in names), "%s: every %s has a name" % (program, role))
    controls = [node.name.casefold() for role in NAMED_ROLES for node in by_role.get(role, [])]
    repeated = sorted({name for name in controls if controls.count(name) > 1})
    checks.check(not repeated, "%s: no two controls share a name %s" % (program, repeated))

    lists = {node.name: node for node in by_role.get("list", [])}
    for name, texts in rows_wanted.items():
        node = lists.get(name)
        if not checks.check(node is not None, "%s: the list %r is there" % (program, name)):
            continue
        rows, items = list_rows(pyatspi, node)
        checks.check(rows == len(texts), "%s: %r has %d rows (wanted %d)" % (program, name, rows, len(texts)))
        checks.check([role for role, _ in items] == ["list item"] * len(texts),
                     "%s: %r gives its rows as list items %s" % (program, name, items))
        checks.check(all(text.startswith(want) for (_, text), want in zip(items, texts))
                     and len(items) == len(texts),
                     "%s: %r rows read %s (wanted %s...)" % (program, name, [t for _, t in items], texts))


# The headings each statistics window reads its figures with, and what the figures of rillhost
# read after the two arrivals of ARRIVALS_AT_SERVER over one connection.
FIGURE_HEADINGS = ["Bytes/s, in: ", "Bytes/s, out: ", "Items/s, in: ", "Items/s, out: ",
                   "Since start, in: ", "Since start, out: ", "Since Clear, in: ", "Since Clear, out: ",
                   "Dropped by the system: ", "Sends skipped: ", "Send queue: "]
SERVER_FIGURES = ["Since start, in: %d bytes, 2 items" % sum(len(data) for data in ARRIVALS_AT_SERVER),
                  "Since start, out: 0 bytes, 0 items", "Clients connected: 1"]


def top_level(app, role, name, deadline):
    """The application's top-level window of that role and name, once it is there."""
    while time.monotonic() < deadline:
        for index in range(app.childCount):
            child = app.getChildAtIndex(index)
            if child is not None and child.getRoleName() == role and child.name == name:
                return child
        time.sleep(0.2)
    return None


def press_keys(pyatspi, app, title, label, keys):
    """Types keys into a window as its user would: the window raised over the others (there is
    no window manager to place them apart), a click on one of its labels (where a click does
    nothing but give the window the keyboard), then the keys."""
    subprocess.run(["xdotool", "search", "--name", "^%s$" % title, "windowraise"], timeout=20)
    for node in tree(app):
        if node.getRoleName() == "label" and node.name == label:
            x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"],
                           timeout=20)
            subprocess.run(["xdotool", "key", "--clearmodifiers"] + keys, timeout=20)
            return True
    return False


# A label of each main window, where a click does nothing.
QUIET_LABELS = {"rillsend": "From Server", "rillhost": "Host IP"}


def check_statistics(pyatspi, checks, program, app, figures_wanted, deadline):
    title = "%s statistics" % program
    press_keys(pyatspi, app, TITLES[program], QUIET_LABELS[program], ["ctrl+i"])
    window = top_level(app, "frame", title, deadline)
    if not checks.check(window is not None, "%s: Ctrl+I opens a frame named %r" % (program, title)):
        return
    # The window writes the figures of each second's sample: one opened within the program's
    # first second shows those of start-up until the first sample comes.
    while True:
        labels = [node.name for node in tree(window) if node.getRoleName() == "label"]
        if all(figure in labels for figure in figures_wanted) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    for heading in FIGURE_HEADINGS:
        read = [name for name in labels if name.startswith(heading) and len(name) > len(heading)]
        checks.check(len(read) == 1, "%s: a figure reads %r and its text %s" % (title, heading, read))
    for figure in figures_wanted:
        checks.check(figure in labels, "%s: a figure reads %r" % (title, figure))
    tables = [node.name for node in tree(window)
              if node.getRoleName() == "table" and node.getState().contains(pyatspi.STATE_SHOWING)]
    wanted_tables = ["Clients"] if program == "rillhost" else []
    checks.check(tables == wanted_tables, "%s: the tables are %s (wanted %s)" % (title, tables, wanted_tables))
    for node in tree(window):
        if node.getRoleName() == "push button" and node.name == "Close":
            node.queryAction().doAction(0)


def check_import_folder(checks, app, folder, deadline):
    """Import text File's dialog starts in folder: its Look in box names it."""
    buttons = [node for node in tree(app) if node.getRoleName() == "push button" and node.name == "Import text File"]
    if not checks.check(len(buttons) == 1, "rillsend: Import text File is there"):
        return
    buttons[0].queryAction().doAction(0)
    dialog = top_level(app, "dialog", "Open File...", deadline)
    if not checks.check(dialog is not None, "rillsend: Import text File opens the dialog \"Open File...\""):
        return
    nodes = tree(dialog)
    boxes = [node.name for node in nodes if node.getRoleName() == "combo box"]
    checks.check(bool(boxes) and boxes[0] == folder,
                 "rillsend: the dialog starts in %s (its boxes read %s)" % (folder, boxes))
    for node in nodes:
        if node.getRoleName() == "push button" and node.name == "Cancel":
            node.queryAction().doAction(0)


def wait_for_rows(pyatspi, app, wanted, deadline):
    """Waits until the named lists hold the wanted number of rows."""
    while time.monotonic() < deadline:
        lists = {node.name: node for node in tree(app) if node.getRoleName() == "list"}
        if all(name in lists and list_rows(pyatspi, lists[name])[0] >= len(texts)
               for name, texts in wanted.items()):
            return
        time.sleep(0.2)


def inner(programs):
    rillsend, rillhost = programs
    try:
        switch_accessibility_on()
    except Exception as error:  # no bus launcher on this session bus
        skip("the accessibility bus does not start: %s" % error)
    import pyatspi

    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1")
    peers = Peers()
    started = []
    checks = Checks()
    try:
        started.append(subprocess.Popen([rillsend, "--connect", "127.0.0.1:%d" % peers.client_port], env=env))
        started.append(subprocess.Popen([rillhost, "--tcp", str(peers.server_port)], env=env))
        deadline = time.monotonic() + 120
        client = application(pyatspi, "rillsend", deadline)
        server = application(pyatspi, "rillhost", deadline)
        ended = ["%s ended with %d" % (process.args[0], process.returncode)
                 for process in started if process.poll() is not None]
        if not checks.check(client is not None and server is not None,
                            "both programs are on the accessibility bus %s" % ended):
            return 1
        peers.send_to_server()
        peers.accepted.join(20)

        client_rows = {"From Server": [line.decode().rstrip("\r\n") for line in LINES_TO_CLIENT],
                       "To Server": []}
        server_rows = {"Received data": [data.decode() for data in ARRIVALS_AT_SERVER],
                       "Status": ["Listening on port "]}
        wait_for_rows(pyatspi, client, client_rows, deadline)
        wait_for_rows(pyatspi, server, server_rows, deadline)
        check_window(pyatspi, checks, "rillsend", client, client_rows)
        check_window(pyatspi, checks, "rillhost", server, server_rows)
        check_statistics(pyatspi, checks, "rillhost", server, SERVER_FIGURES, deadline)
        check_statistics(pyatspi, checks, "rillsend", client, [], deadline)
        check_import_folder(checks, client, os.path.dirname(os.path.realpath(rillsend)), deadline)
    finally:
        for process in started:
            stop(process)
        for connection in peers.connections:
            connection.close()
        peers.listener.close()
    print("%d checks failed" % checks.failures if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[:1] == ["--inner"]:
        sys.exit(inner(arguments[1:]))
    if len(arguments) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(outer(arguments))
