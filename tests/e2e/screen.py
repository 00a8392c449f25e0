"""Looking at and acting on windows of an X display, as a person would:
screenshots read with tesseract, clicks on the words read, keys typed.

Only the page's text is checked, never pixel colours: each screenshot is
read twice, once as dark text on light ground and once inverted, so that
white captions on green buttons are read as well as the cards' text.
"""

import os
import re
import subprocess
import time


class Word:
    def __init__(self, text, left, top, width, height):
        self.text, self.left, self.top, self.width, self.height = text, left, top, width, height

    @property
    def norm(self):
        return normalise(self.text)

    def centre(self):
        return self.left + self.width // 2, self.top + self.height // 2


class Reading:
    """What OCR read on one screenshot: its words with their boxes (in the
    screenshot's pixels) and the text line by line."""

    def __init__(self, words, lines):
        self.words = words
        self.lines = lines

    @property
    def text(self):
        return "\n".join(self.lines)

    @property
    def flat(self):
        return normalise(self.text)

    def has(self, phrase):
        return normalise(phrase) in self.flat

    def find(self, phrase):
        """The box around the first run of words that reads as phrase, or None."""
        wanted = [normalise(w) for w in phrase.split()]
        for i, word in enumerate(self.words):
            run = self.words[i:i + len(wanted)]
            if len(run) == len(wanted) and all(w.norm == t for w, t in zip(run, wanted)):
                left = min(w.left for w in run)
                top = min(w.top for w in run)
                right = max(w.left + w.width for w in run)
                bottom = max(w.top + w.height for w in run)
                return Word(phrase, left, top, right - left, bottom - top)
        return None


def normalise(text):
    """Lower case without white space: OCR's spacing is not what is checked."""
    return re.sub(r"\s+", "", text).lower()


class Display:
    def __init__(self, number):
        self.name = f":{number}"
        # One thread per tesseract: on a busy machine its threads only wait.
        self.env = dict(os.environ, DISPLAY=self.name, OMP_THREAD_LIMIT="1")
        self.env.pop("WAYLAND_DISPLAY", None)

    def run(self, *argv, check=True, timeout=60):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
        return done.stdout

    # --- windows ----------------------------------------------------------
    def windows_of(self, pid):
        """Visible windows of a process: {window id: name}."""
        out = self.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), check=False)
        found = {}
        for wid in out.split():
            name = self.run("xdotool", "getwindowname", wid, check=False).strip()
            found[int(wid)] = name
        return found

    def geometry(self, wid):
        out = self.run("xdotool", "getwindowgeometry", "--shell", str(wid))
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    # --- looking ----------------------------------------------------------
    def screenshot(self, wid, path):
        self.run("import", "-window", str(wid) if wid else "root", path)
        return path

    def read(self, png, crop=None, psm=11):
        """OCR of a screenshot (or of the part crop = (width, height, left,
        top) of it; psm is tesseract's page layout mode), read twice: in grey
        at three times the size, the light grey text darkened, for the dark
        text on light ground (tesseract reads the page's small text far
        better so), and inverted in black and white with the
        ground flooded white, which leaves only the light captions of the
        coloured buttons and the green screens, now dark on white."""
        readings = []
        for name, scale, steps in (
                ("dark", 3, ["-colorspace", "Gray", "-level", "40%,100%"]),
                ("light", 2, ["-colorspace", "Gray", "-threshold", "75%", "-negate",
                              "-fill", "white", "-draw", "color 0,0 floodfill"])):
            prepared = f"{png[:-4]}.{name}.ocr.png"
            cropping = ["-crop", "{}x{}+{}+{}".format(*crop), "+repage"] if crop else []
            self.run("convert", png, *cropping, "-resize", f"{scale * 100}%", *steps, prepared)
            tsv = self.run("tesseract", prepared, "-", "--psm", str(psm), "tsv")
            os.unlink(prepared)
            readings.append(parse_tsv(tsv, scale=scale))
        words = [w for r in readings for w in r.words]
        lines = [line for r in readings for line in r.lines]
        return Reading(words, lines)

    # --- acting -----------------------------------------------------------
    def click(self, wid, x, y):
        """Clicks at (x, y) inside the window."""
        wx, wy, _, _ = self.geometry(wid)
        self.run("xdotool", "mousemove", "--sync", str(wx + x), str(wy + y))
        self.run("xdotool", "click", "1")

    def focus(self, wid):
        self.run("xdotool", "windowfocus", "--sync", str(wid), check=False, timeout=20)

    def keys(self, *keys, delay_ms=100):
        self.run("xdotool", "key", "--delay", str(delay_ms), *keys)

    def type(self, text, delay_ms=60):
        self.run("xdotool", "type", "--delay", str(delay_ms), text, timeout=120)


def parse_tsv(tsv, scale):
    words, lines, current, key = [], [], [], None
    for row in tsv.splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or not cols[11].strip():
            continue
        level, left, top, width, height = (int(c) for c in (cols[0], cols[6], cols[7], cols[8], cols[9]))
        if level != 5:
            continue
        text = cols[11].strip()
        words.append(Word(text, left // scale, top // scale, width // scale, height // scale))
        line_key = (cols[2], cols[3], cols[4])
        if line_key != key and current:
            lines.append(" ".join(current))
            current = []
        key = line_key
        current.append(text)
    if current:
        lines.append(" ".join(current))
    return Reading(words, lines)


def wait_for(what, condition, timeout, interval=0.5):
    """Polls condition() until it gives something true; raises TimeoutError
    naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)
