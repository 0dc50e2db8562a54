#!/usr/bin/python3
"""Smoke test of the update window, or of a message box, on a real X display.

Starts a private X server (Xvfb, 1024x768x24) and, when asked, a compositing manager
(xcompmgr), runs a program that shows the update window centred on that server, waits until
the window is mapped, and grabs the screen until the skin shows where it belongs:

  * the logo's rectangle and the text bar's rectangle are covered by the pictures;
  * the tip label holds white text, and the percentage label green text when one is expected
    (none when not);
  * the animation moves;
  * around and below the pictures the root window shows through: the window is transparent;
  * closed the way a window manager closes it (WM_DELETE_WINDOW), the window goes and the
    program ends with exit code 0 (unless --no-close).

With --message-box the program shows a message box instead: it has to show dark text on a
light ground, drawn in glyphs of its own (a font without the text's characters draws each as the
same empty square), and Return has to close it and end the program with exit code 0.

    gui_smoke.py --name NAME [--compositor] [--expect-progress | --message-box] [--no-close]
                 [--window-class CLASS] [--timeout SECONDS] -- PROGRAM [ARGS...]

The program is any command (a native viewer, or a Windows one under wine) that shows the window
of 400 x 600 pixels centred, with the launcher's skin. The last screenshot is left as NAME.png
and the program's output as NAME.log in the current directory. Exit code 0 when every check
passed, 1 when one failed, 77 when a tool the test needs is missing.
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops

SCREEN = (1024, 768)
WINDOW = (400, 600)
ORIGIN = ((SCREEN[0] - WINDOW[0]) // 2, (SCREEN[1] - WINDOW[1]) // 2)

# The skin's layout, in window coordinates: x, y, width, height.
LOGO = (12, 7, 377, 276)
ANIMATION = (52, 2, 282, 282)
TEXT_BAR = (41, 300, 325, 45)
TIP_ALONE = (58, 306, 290, 30)
TIP_BESIDE_PROGRESS = (58, 306, 180, 30)
PROGRESS = (246, 306, 110, 30)
# Below the text bar nothing is drawn at all.
EMPTY_BAND = (0, 350, 400, 250)
EMPTY_POINTS = ((5, 380), (200, 500), (0, 0), (399, 599))

# The root's colour: the grey that xcompmgr paints a root without a background picture with, so
# that the root looks the same with and without the compositor.
ROOT_PIXEL = 0x808080

SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def log(message):
    print("gui_smoke: " + message, flush=True)


def die_with_parent(sig):
    """A child that goes when this script goes, even when it is killed outright."""
    def prepare():
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, sig, 0, 0, 0)
    return prepare


class Xlib:
    """The few Xlib calls the test needs, straight from libX11."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.lib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    def open(self, display):
        handle = self.lib.XOpenDisplay(display.encode())
        if not handle:
            raise Failure("can't connect to the X server " + display)
        return handle

    def compositor_runs(self, display):
        handle = self.open(display)
        try:
            atom = self.lib.XInternAtom(handle, b"_NET_WM_CM_S0", 0)
            return self.lib.XGetSelectionOwner(handle, atom) != 0
        finally:
            self.lib.XCloseDisplay(handle)

    def request_close(self, display, window):
        """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        client_message = 33
        handle = self.open(display)
        try:
            event = Event()
            event.xclient.type = client_message
            event.xclient.window = window
            event.xclient.message_type = self.lib.XInternAtom(handle, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = self.lib.XInternAtom(handle, b"WM_DELETE_WINDOW", 0)
            self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                            ctypes.c_void_p]
            if not self.lib.XSendEvent(handle, window, 0, 0, ctypes.byref(event)):
                raise Failure("can't send WM_DELETE_WINDOW")
            self.lib.XSync(handle, 0)
        finally:
            self.lib.XCloseDisplay(handle)

    def paint_root(self, display, pixel):
        handle = self.open(display)
        try:
            root = self.lib.XDefaultRootWindow(handle)
            self.lib.XSetWindowBackground(handle, root, pixel)
            self.lib.XClearWindow(handle, root)
            self.lib.XSync(handle, 0)
        finally:
            self.lib.XCloseDisplay(handle)


class Processes:
    """Everything the test started, stopped again on every way out."""

    def __init__(self):
        self.started = []
        self.kept = []

    def keep(self, resource):
        """Something with close() that lives as long as the programs do."""
        self.kept.append(resource)

    def start(self, name, argv, **options):
        process = subprocess.Popen(argv, **options)
        self.started.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.started):
            if process.poll() is not None:
                continue
            try:
                # Each runs in a session of its own: the whole group goes (wine leaves helpers).
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        self.started = []
        for resource in self.kept:
            resource.close()
        self.kept = []


def wait_until(deadline, what, probe, interval=0.2):
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(interval)


def start_server(processes, workdir, deadline):
    """Xvfb on the first free display; it tells which one once it accepts connections."""
    read_end, write_end = os.pipe()
    try:
        processes.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "%dx%dx24" % SCREEN, "-noreset", "-nolisten", "tcp"],
                        pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                        stdout=open(os.path.join(workdir, "xvfb.log"), "wb"), stderr=subprocess.STDOUT,
                        start_new_session=True, preexec_fn=die_with_parent(signal.SIGKILL))
        os.close(write_end)
        write_end = -1
        number = b""
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise Failure("Xvfb did not start")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise Failure("Xvfb ended before it started: " +
                              open(os.path.join(workdir, "xvfb.log"), errors="replace").read())
            number += chunk
        return ":" + number.decode().strip()
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)


def screenshot(env, path):
    result = subprocess.run(["import", "-window", "root", path], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        raise Failure("import failed: " + result.stderr.decode(errors="replace"))
    return Image.open(path).convert("RGB")


def window_box(rect):
    x, y, w, h = rect
    return (ORIGIN[0] + x, ORIGIN[1] + y, ORIGIN[0] + x + w, ORIGIN[1] + y + h)


def changed_share(shot, reference, rect):
    """The share of the rectangle's pixels that differ from the bare root."""
    box = window_box(rect)
    difference = ImageChops.difference(shot.crop(box), reference.crop(box)).convert("L")
    changed = sum(1 for value in difference.getdata() if value > 0)
    return changed / ((box[2] - box[0]) * (box[3] - box[1]))


def count_pixels(shot, rect, wanted):
    return sum(1 for pixel in shot.crop(window_box(rect)).getdata() if wanted(pixel))


def white(pixel):
    return min(pixel) >= 220


def green(pixel):
    r, g, b = pixel
    return g >= 150 and g > r + 80 and g > b + 80


def check(shot, reference, expect_progress):
    """The checks that failed, with what was seen; empty when the window looks right."""
    failed = []
    logo = changed_share(shot, reference, LOGO)
    if logo < 0.25:
        failed.append("the logo covers %.0f%% of its rectangle, at least 25%% expected" % (logo * 100))
    bar = changed_share(shot, reference, TEXT_BAR)
    if bar < 0.8:
        failed.append("the text bar covers %.0f%% of its rectangle, at least 80%% expected" % (bar * 100))
    tip_rect = TIP_BESIDE_PROGRESS if expect_progress else TIP_ALONE
    whites = count_pixels(shot, tip_rect, white)
    if whites < 30:
        failed.append("%d white pixels in the tip label, at least 30 expected" % whites)
    greens = count_pixels(shot, PROGRESS, green)
    if expect_progress and greens < 20:
        failed.append("%d green pixels in the percentage label, at least 20 expected" % greens)
    if not expect_progress and greens:
        failed.append("%d green pixels in the percentage label, which should be empty" % greens)
    band = changed_share(shot, reference, EMPTY_BAND)
    if band:
        failed.append("%.1f%% of the empty band below the text bar hides the root" % (band * 100))
    for x, y in EMPTY_POINTS:
        point = (ORIGIN[0] + x, ORIGIN[1] + y)
        if shot.getpixel(point) != reference.getpixel(point):
            failed.append("window point (%d, %d) shows %s, not the root's %s" %
                          (x, y, shot.getpixel(point), reference.getpixel(point)))
    return failed


def window_geometry(env, window):
    found = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    values = dict(line.split("=", 1) for line in found.stdout.decode().split() if "=" in line)
    try:
        return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        raise Failure("no geometry for window " + window)


# A box's text drawn in real glyphs has many marks of different shapes; drawn with a font that
# lacks its characters, every character is the same empty square, and the box holds only that
# square, the button's word and its frame: a handful of shapes.
MIN_GLYPH_SHAPES = 12


def mark_shapes(image):
    """How many differently shaped marks the picture holds: groups of touching dark pixels, each
    taken as the set of its pixels relative to its bounding box."""
    width, height = image.size
    dark = bytearray(1 if max(pixel) < 128 else 0 for pixel in image.getdata())
    shapes = set()
    for start in range(width * height):
        if not dark[start]:
            continue
        dark[start] = 0
        group, stack = [], [start]
        while stack:
            at = stack.pop()
            group.append(at)
            x, y = at % width, at // width
            for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
                if 0 <= nx < width and 0 <= ny < height and dark[ny * width + nx]:
                    dark[ny * width + nx] = 0
                    stack.append(ny * width + nx)
        left = min(at % width for at in group)
        top = min(at // width for at in group)
        shapes.add(frozenset((at % width - left, at // width - top) for at in group))
    return len(shapes)


def check_message_box(args, env, program, window, deadline):
    """The box shows its text in real glyphs, and Return closes it and ends the program."""
    path = args.name + ".png"
    while True:
        program_ended(program, args.name)
        x, y, width, height = window_geometry(env, window)
        shot = screenshot(env, path)
        box = shot.crop((x, y, x + width, y + height))
        pixels = list(box.getdata())
        dark = sum(1 for pixel in pixels if max(pixel) < 80)
        light = sum(1 for pixel in pixels if min(pixel) > 200)
        shapes = mark_shapes(box) if dark >= 40 and light >= len(pixels) // 2 else 0
        if shapes >= MIN_GLYPH_SHAPES:
            break
        if time.monotonic() > deadline:
            raise Failure("the box at %d,%d %dx%d shows %d dark and %d light pixels in %d shapes, at least %d "
                          "expected: is its text drawn in empty squares? (screenshot %s)" %
                          (x, y, width, height, dark, light, shapes, MIN_GLYPH_SHAPES, os.path.abspath(path)))
        time.sleep(0.3)
    log("box at %d,%d %dx%d shows its text in %d shapes of marks; screenshot %s" %
        (x, y, width, height, shapes, os.path.abspath(path)))
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "key", "Return"], env=env, timeout=60, check=True)
    try:
        code = program.wait(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        raise Failure("Return did not close the box")
    if code != 0:
        raise Failure("the program ended with %d after the box was closed" % code)
    log("Return closed the box; the program ended with 0")


def program_ended(program, name):
    if program.poll() is not None:
        output = open(name + ".log", errors="replace").read()
        raise Failure("the program ended with %d before the checks passed:\n%s" % (program.returncode, output))


def run(args, processes, workdir):
    for tool in ["Xvfb", "import", "xdotool"] + (["xcompmgr"] if args.compositor else []):
        if not shutil.which(tool):
            raise Skip(tool + " is not installed")
    xlib = Xlib()
    deadline = time.monotonic() + args.timeout

    display = start_server(processes, workdir, deadline)
    log("X server " + display)
    env = dict(os.environ)
    for name in ("WAYLAND_DISPLAY", "BRANNOCK_HEADLESS", "XAUTHORITY", "SDL_VIDEODRIVER"):
        env.pop(name, None)
    env["DISPLAY"] = display
    xlib.paint_root(display, ROOT_PIXEL)

    if args.compositor:
        processes.start("xcompmgr", ["xcompmgr"], env=env, stdin=subprocess.DEVNULL,
                        stdout=open(os.path.join(workdir, "xcompmgr.log"), "wb"), stderr=subprocess.STDOUT,
                        start_new_session=True, preexec_fn=die_with_parent(signal.SIGKILL))
        wait_until(deadline, "the compositor", lambda: xlib.compositor_runs(display))
    elif xlib.compositor_runs(display):
        raise Failure("a compositor runs on the private X server")
    reference = screenshot(env, os.path.join(workdir, "root.png"))

    if args.launcher:
        # The launcher's own run waits on a server that takes the connection and never answers, so
        # the window stays on its first text; its files and channels are the test's alone.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        processes.keep(silent)
        server = "127.0.0.1:%d" % silent.getsockname()[1]
        home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(home, "Desktop"))
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "BRANNOCK_CHANNEL_NAMESPACE": "gui%d" % os.getpid(),
                    "BRANNOCK_VERSION_SERVER": server, "BRANNOCK_FILE_SERVER": server})

    log("starting " + " ".join(args.command))
    with open(args.name + ".log", "wb") as output:
        program = processes.start("program", args.command, env=env, stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
                                  preexec_fn=die_with_parent(signal.SIGTERM))

    def mapped():
        program_ended(program, args.name)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", args.window_class],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return found.stdout.split() if found.returncode == 0 else None

    windows = wait_until(deadline, "a visible window of class " + args.window_class, mapped)
    log("window mapped: " + ", ".join(w.decode() for w in windows))
    if args.message_box:
        check_message_box(args, env, program, windows[0].decode(), deadline)
        return

    # The window may be placed and painted a little after it is mapped, and the animation moves:
    # grab until everything is right and two grabs showed different animation frames.
    path = args.name + ".png"
    frames = set()
    while True:
        program_ended(program, args.name)
        shot = screenshot(env, path)
        failed = check(shot, reference, args.expect_progress)
        if not failed:
            frames.add(shot.crop(window_box(ANIMATION)).tobytes())
            if len(frames) >= 2:
                log("the window is right; screenshot " + os.path.abspath(path))
                break
        if time.monotonic() > deadline:
            if not failed:
                failed = ["the animation did not move"]
            raise Failure("the window is not right (screenshot %s):\n  %s" %
                          (os.path.abspath(path), "\n  ".join(failed)))
        time.sleep(0.3)
    if args.no_close:
        return

    # Closed as a user closes it, the window goes and the program ends normally.
    for window in windows:
        xlib.request_close(display, int(window))
    try:
        code = program.wait(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end when its window was closed")
    if code != 0:
        raise Failure("the program ended with %d when its window was closed:\n%s" %
                      (code, open(args.name + ".log", errors="replace").read()))
    log("closing the window ended the program with 0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", required=True, help="names the screenshot and the log")
    parser.add_argument("--compositor", action="store_true", help="run xcompmgr on the X server")
    parser.add_argument("--expect-progress", action="store_true", help="a percentage is shown")
    parser.add_argument("--message-box", action="store_true", help="the program shows a message box")
    parser.add_argument("--no-close", action="store_true",
                        help="leave the window open at the end instead of closing it and expecting exit code 0")
    parser.add_argument("--launcher", action="store_true",
                        help="the program is the launcher: give it a private home, channels and a server that never answers")
    parser.add_argument("--window-class", default="TesselUpdate", help="the window's WM_CLASS")
    parser.add_argument("--timeout", type=float, default=240, help="seconds for the whole test")
    parser.add_argument("command", nargs="+", help="the program showing the window, with its arguments")
    args = parser.parse_args()

    # A stop from outside (ctest's timeout, Ctrl-C) still runs the clean-up below.
    def stop(signum, _frame):
        raise Failure("stopped by signal %d" % signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)

    processes = Processes()
    workdir = tempfile.mkdtemp(prefix="gui_smoke_")
    try:
        run(args, processes, workdir)
        return 0
    except Skip as skip:
        log("skipped: " + str(skip))
        return SKIP
    except Failure as failure:
        log("FAILED: " + str(failure))
        return 1
    finally:
        processes.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
