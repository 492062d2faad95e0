#!/usr/bin/env python3
"""The built test window with the built library, end to end: started as a user
starts it under a real X server (Xvfb), clicked with real X input events, its
sound written by SDL's disk audio driver to a file and judged from there.

usage: window_e2e.py BUILD_BIN_DIR WORK_DIR
BUILD_BIN_DIR holds tavrel-test; WORK_DIR holds example_media/ and is where the
program runs.
"""
import array
import ctypes
import ctypes.util
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

RATE = 44100
FRAME_BYTES = 8  # stereo float
BUFFER = 2048  # the window opens its device with 2048-frame buffers
TWIPS = 15

# Control rectangles in twips (left, top, width, height), as the window lays them out.
CONTROLS = {
    "Pause": (1800, 360, 1335, 375),
    "Stop": (3240, 360, 1335, 375),
    "Volume": (240, 1200, 4095, 255),
    "PlayMus1": (240, 1560, 2655, 375),
    "FadeIn1": (3000, 1560, 735, 375),
    "FadeOut1": (3840, 1560, 735, 375),
    "PlayMus2": (240, 2040, 2655, 375),
    "FadeIn2": (3000, 2040, 735, 375),
    "FadeOut2": (3840, 2040, 735, 375),
    "InitChunks": (240, 3000, 1455, 375),
    "UnloadSFXes": (2040, 3000, 1695, 375),
    "sfx1n": (1560, 3600, 375, 375),
    "sfx2n": (2040, 3600, 375, 375),
    "sfx3n": (2520, 3600, 375, 375),
    "sfx4n": (3000, 3600, 375, 375),
    "sfx1a": (1560, 4080, 375, 375),
    "sfx2a": (2040, 4080, 375, 375),
    "sfx3a": (2520, 4080, 375, 375),
    "sfx4a": (3000, 4080, 375, 375),
    "ShutUpSFX": (1560, 4560, 1815, 375),
}

failures = []
passes = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    (passes if ok else failures).append(what)


class Session:
    """Xvfb, the window and its recording."""

    def __init__(self, bin_dir, work_dir, env_extra=None):
        self.tmp = tempfile.mkdtemp(prefix="tavrel-e2e-")
        self.raw = os.path.join(self.tmp, "out.raw")
        self.display = self._start_xvfb()
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "SDL_AUDIODRIVER": "disk",
            "SDL_DISKAUDIOFILE": self.raw,
            # No desktop session bus: without this libdbus launches one through the
            # X server for Qt, whose connection objects outlive a program closed
            # right after it started (LeakSanitizer reports them at exit).
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        })
        env.update(env_extra or {})
        self.app = subprocess.Popen([os.path.join(bin_dir, "tavrel-test")], cwd=work_dir,
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.env = env
        self.window = None

    def _start_xvfb(self):
        # Xvfb picks a free display itself and writes its number to a pipe once ready.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "800x600x24", "-nolisten", "tcp"],
                                     pass_fds=[write_end], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as ready:
            while not number.endswith(b"\n"):
                byte = ready.read(1)
                if not byte:
                    break
                number += byte
        if not number.strip():
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        return ":" + number.decode().strip()

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, check=True,
                              capture_output=True, text=True, timeout=30).stdout

    def find_window(self, timeout=30, name="^Tavrel test$"):
        """Waits for the program's window called `name` (a message box: "Tavrel_test")."""
        end = time.time() + timeout
        while time.time() < end:
            if self.app.poll() is not None:
                return False
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                 env=self.env, capture_output=True, text=True).stdout.split()
            if out:
                self.window = out[0]
                return True
            time.sleep(0.1)
        return False

    def press_default_button(self):
        """Presses Return in the window found last (a message box's OK)."""
        subprocess.run(["xdotool", "windowfocus", self.window], env=self.env,
                       capture_output=True, timeout=30)
        time.sleep(0.2)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, capture_output=True,
                       timeout=30)

    def output(self):
        """What the program printed, once it has ended."""
        return self.app.stdout.read().decode(errors="replace") if self.app.stdout else ""

    def check_ended_cleanly(self, what):
        """Checks that the program, once ended, exited with status 0; prints what it said
        on its way out (such as a sanitizer's report) when it did not."""
        check(self.app.returncode == 0, "%s (%s)" % (what, self.app.returncode))
        if self.app.returncode != 0:
            print(self.output())

    def ask_to_close(self):
        """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
        x11 = xlib()

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            return False
        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.window = int(self.window)
        event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, int(self.window), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)
        return True

    def ink_width(self, name):
        """How many pixel columns of a control's inside hold dark pixels: the width of
        its caption as drawn on the screen."""
        x11 = xlib()
        left, top, width, height = (v // TWIPS for v in CONTROLS[name])
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            return 0
        # Inside the frame only: the caption, not the border.
        image = x11.XGetImage(display, int(self.window), left + 3, top + 3, width - 6,
                              height - 6, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        columns = set()
        if image:
            img = ctypes.cast(image, ctypes.POINTER(XImage)).contents
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            step = img.bits_per_pixel // 8
            for y in range(img.height):
                row = y * img.bytes_per_line
                for x in range(img.width):
                    px = data[row + x * step:row + x * step + 3]
                    if sum(px) < 3 * 110:
                        columns.add(x)
            x11.XDestroyImage(image)
        x11.XCloseDisplay(display)
        return len(columns)

    def frames(self):
        """Frames recorded so far."""
        try:
            return os.path.getsize(self.raw) // FRAME_BYTES
        except OSError:
            return 0

    def click(self, name):
        """Clicks a control; returns the frames recorded before the click. The frames
        recorded once it has been made are left in `done`."""
        left, top, width, height = CONTROLS[name]
        x = (left + width // 2) // TWIPS
        y = (top + height // 2) // TWIPS
        before = self.frames()
        self.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")
        self.done = self.frames()
        return before

    def key(self, name):
        before = self.frames()
        self.xdotool("key", "--window", self.window, name)
        self.done = self.frames()
        return before

    def wait(self, seconds):
        time.sleep(seconds)

    def wait_until_recorded(self, frame, timeout=10):
        """Waits until the recording reaches `frame`."""
        end = time.time() + timeout
        while self.frames() < frame and time.time() < end:
            time.sleep(0.005)

    def samples(self):
        data = array.array("f")
        with open(self.raw, "rb") as f:
            data.frombytes(f.read())
        return data

    def close(self):
        if self.app.poll() is None:
            if self.window:
                self.ask_to_close()
            try:
                self.app.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class XImage(ctypes.Structure):
    """The head of Xlib's XImage, up to the fields read here."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def xlib():
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.c_void_p]
    return x11


def rms(data, start, end, channel=0):
    start = max(start, 0)
    end = min(end, len(data) // 2)
    if end <= start:
        return 0.0
    s = data[start * 2 + channel:end * 2:2]
    return math.sqrt(math.fsum(x * x for x in s) / len(s))


def peak(data, start, end):
    start = max(start, 0)
    end = min(end, len(data) // 2)
    return max((abs(x) for x in data[start * 2:end * 2]), default=0.0)


def last_sound(data, start, end, threshold=0.003):
    """The last frame in [start, end) whose level passes `threshold`, or None."""
    for i in range(min(end, len(data) // 2) - 1, start - 1, -1):
        if abs(data[i * 2]) > threshold or abs(data[i * 2 + 1]) > threshold:
            return i
    return None


def onset(data, start, threshold=0.003):
    """The first frame from `start` on whose level passes `threshold`."""
    for i in range(start, len(data) // 2):
        if abs(data[i * 2]) > threshold or abs(data[i * 2 + 1]) > threshold:
            return i
    return None


def sec(t):
    return int(t * RATE)


def music_scenario(s, play, fade_in, fade_out, label):
    at = s.click(play)
    s.wait(2.0)
    data = s.samples()
    first = onset(data, at)
    check(first is not None and first - s.done <= BUFFER,
          "%s: music starts within a device buffer of the click (%s frames after it)" %
          (label, None if first is None else max(0, first - s.done)))
    # Sound, not a level: the MIDI piece's first bars sit near -45 dBFS RMS, far
    # above the silence of a pause (1e-4).
    check(rms(data, at + sec(0.5), at + sec(1.5)) > 0.003, "%s: music plays" % label)

    s.click("Pause")
    at = s.done
    s.wait(1.0)
    paused_caption = s.ink_width("Pause")
    data = s.samples()
    check(rms(data, at + BUFFER + sec(0.1), at + sec(0.9)) < 1e-4, "%s: Pause silences it" % label)
    at = s.click("Pause")
    s.wait(1.0)
    playing_caption = s.ink_width("Pause")
    data = s.samples()
    check(rms(data, at + 2 * BUFFER, at + sec(0.9)) > 0.01, "%s: the second Pause resumes" % label)
    # "Resume" is drawn wider than "Pause" in any font the window may get; the pointer
    # rests on the button in both looks, so only the caption differs.
    check(paused_caption > 1.1 * playing_caption > 0,
          "%s: the caption reads Resume while paused and Pause again after (%d and %d "
          "columns of ink)" % (label, paused_caption, playing_caption))

    s.click("Stop")
    at = s.done
    s.wait(1.0)
    data = s.samples()
    check(rms(data, at + BUFFER + sec(0.1), at + sec(0.9)) < 1e-4, "%s: Stop silences it" % label)

    at = s.click(fade_in)
    s.wait(3.5)
    data = s.samples()
    early = rms(data, at + sec(0.2), at + sec(0.7))
    middle = rms(data, at + sec(1.2), at + sec(1.7))
    late = rms(data, at + sec(2.5), at + sec(2.9))
    check(early < middle < late and late > 0.01,
          "%s: Fade IN rises over 3 s (%.4f, %.4f, %.4f)" % (label, early, middle, late))

    at = s.click(fade_out)
    s.wait(4.0)
    data = s.samples()
    early = rms(data, at + sec(0.2), at + sec(0.7))
    late = rms(data, at + sec(2.2), at + sec(2.7))
    after = rms(data, at + sec(3.2), at + sec(3.8))
    check(early > late > after and after < 1e-4,
          "%s: Fade Out falls to silence over 3 s (%.4f, %.4f, %.6f)" % (label, early, late, after))


def make_media_folder(work_dir, kind):
    """A working folder whose example_media/ is empty, or holds damaged copies."""
    folder = tempfile.mkdtemp(prefix="tavrel-e2e-media-")
    media = os.path.join(folder, "example_media")
    os.makedirs(media)
    if kind == "damaged":
        source = os.path.join(work_dir, "example_media")
        for name in sorted(os.listdir(source)):
            with open(os.path.join(source, name), "rb") as f:
                data = f.read()
            # Cut short at a third, with the rest garbage: headers that promise more.
            cut = data[:len(data) // 3] + bytes((i * 37 + 11) % 256 for i in range(4096))
            with open(os.path.join(media, name), "wb") as f:
                f.write(cut)
    return folder


def failure_scenarios(bin_dir, work_dir):
    # No library: the program alone in a folder of its own names the library on
    # stderr and in a box, and ends with status 1 once the box is closed.
    alone = tempfile.mkdtemp(prefix="tavrel-e2e-alone-")
    os.makedirs(os.path.join(alone, "bin"))
    shutil.copy(os.path.join(bin_dir, "tavrel-test"), os.path.join(alone, "bin"))
    s = Session(os.path.join(alone, "bin"), work_dir, {"LD_LIBRARY_PATH": ""})
    try:
        shown = s.find_window(name="^Tavrel_test$")
        check(shown, "without the library: a box says so")
        if shown:
            s.press_default_button()
        try:
            s.app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        check(s.app.returncode == 1 and "libTavrelVB.so" in s.output(),
              "without the library: the program names it and ends with status 1 (%s)" %
              s.app.returncode)
    finally:
        s.close()
        shutil.rmtree(alone, ignore_errors=True)

    # An audio device that cannot open: the "SDL Error" box first, then the window,
    # whose buttons do no harm.
    s = Session(bin_dir, work_dir, {"SDL_AUDIODRIVER": "no-such-driver"})
    try:
        shown = s.find_window(name="^Tavrel_test$")
        check(shown, "no audio device: the error box comes first")
        if shown:
            s.press_default_button()
        check(s.find_window(), "no audio device: then the window")
        for name in ("PlayMus1", "InitChunks", "sfx1a", "sfx2n", "FadeOut1", "Pause", "Stop"):
            s.click(name)
        s.wait(0.5)
        check(s.app.poll() is None, "no audio device: clicking does no harm")
    finally:
        s.close()
    s.check_ended_cleanly("no audio device: the program ends cleanly")

    # An empty example_media/ and damaged media: silence or whatever still plays,
    # never a crash or a hang.
    for kind in ("empty", "damaged"):
        folder = make_media_folder(work_dir, kind)
        s = Session(bin_dir, folder)
        try:
            check(s.find_window(), "%s media: the window appears" % kind)
            for name in ("PlayMus1", "Pause", "Pause", "FadeIn2", "FadeOut1", "PlayMus2",
                         "InitChunks", "sfx1a", "sfx1n", "sfx3a", "sfx4n", "ShutUpSFX",
                         "UnloadSFXes", "Stop"):
                s.click(name)
            s.wait(0.5)
            if kind == "empty":
                data = s.samples()
                check(rms(data, 0, len(data) // 2) == 0.0, "empty media: nothing is heard")
            check(s.app.poll() is None, "%s media: clicking does no harm" % kind)
        finally:
            s.close()
            shutil.rmtree(folder, ignore_errors=True)
        s.check_ended_cleanly("%s media: the program ends cleanly" % kind)


def main():
    bin_dir, work_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print("missing %s" % tool)
            return 1
    s = Session(bin_dir, work_dir)
    try:
        check(s.find_window(), "the window appears")
        if failures:
            print(s.app.stdout.read().decode(errors="replace") if s.app.poll() is not None else "")
            return 1
        s.wait(0.5)
        music_scenario(s, "PlayMus1", "FadeIn1", "FadeOut1", "spy_game.spc")
        music_scenario(s, "PlayMus2", "FadeIn2", "FadeOut2", "iceow_2.mid")

        # The volume bar: start-up's 64, then 128 (End), then 0 (Home).
        s.click("PlayMus1")
        s.wait(1.5)
        at64 = s.frames()
        s.wait(1.5)
        at128 = s.click("Volume")  # a click in the trough moves it by one page: 1
        at128 = s.key("End")
        s.wait(1.5)
        at0 = s.key("Home")
        s.wait(1.0)
        data = s.samples()
        l64 = rms(data, at64, at64 + sec(1.2))
        l128 = rms(data, at128 + sec(0.2), at128 + sec(1.4))
        check(1.8 < l128 / max(l64, 1e-9) < 2.2,
              "volume 128 is twice volume 64 (%.4f / %.4f)" % (l128, l64))
        at0 = s.done
        check(rms(data, at0 + BUFFER + sec(0.1), at0 + sec(0.9)) < 1e-5,
              "volume 0 silences the music")
        s.key("End")
        s.click("Stop")

        # Effects: loaded, each button heard, the single-channel row at 12/128.
        s.click("InitChunks")
        s.wait(0.5)
        peaks = {}
        smash = (None, None)
        for name in ("sfx1a", "sfx1n", "sfx2a", "sfx2n", "sfx3a", "sfx3n", "sfx4a", "sfx4n"):
            at = s.click(name)
            s.wait(1.5)
            data = s.samples()
            peaks[name] = peak(data, at, at + sec(1.2))
            if name == "sfx3a":
                start = onset(data, at)
                last = last_sound(data, at, at + sec(1.4))
                smash = (start, last)
            check(peaks[name] > 0.003, "%s is heard (%.4f)" % (name, peaks[name]))
        ratio = peaks["sfx1n"] / max(peaks["sfx1a"], 1e-9)
        check(abs(ratio - 12 / 128) < 0.02, "sfx1n plays at 12/128 of sfx1a (%.4f)" % ratio)

        # Shut UP! silences every effect, and leaves the music playing. The effect is
        # cut a third of the way through its own length, judged by the recording.
        length = smash[1] - smash[0] if smash[0] is not None and smash[1] is not None else 0
        check(length > 4 * BUFFER, "smash.ogg lasts long enough to be cut (%d frames)" % length)
        clicked = s.click("sfx3a")
        s.wait_until_recorded(clicked + length // 3)
        at = s.click("ShutUpSFX")
        s.wait(0.8)
        data = s.samples()
        before = rms(data, at - sec(0.05), at)
        after = rms(data, s.done + BUFFER + sec(0.01), at + sec(0.7))
        check(before > 0.005 and after < 1e-4,
              "Shut UP! silences every effect (%.4f, then %.6f)" % (before, after))
        s.click("PlayMus1")
        s.wait(0.5)
        s.click("sfx2a")
        s.wait(0.2)
        s.click("ShutUpSFX")
        at = s.done
        s.wait(1.0)
        data = s.samples()
        check(rms(data, at + 2 * BUFFER, at + sec(0.9)) > 0.005, "Shut UP! leaves the music playing")
        s.click("Stop")
        s.click("UnloadSFXes")
        s.wait(0.3)
        check(s.app.poll() is None, "the program is still running")
    finally:
        s.close()
    s.check_ended_cleanly("the program ends cleanly when its window closes")
    failure_scenarios(bin_dir, work_dir)
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
