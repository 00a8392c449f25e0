"""The test's X display, photographed whole (the page's own pictures come
from WebDriver; this one also shows the folder chooser and anything else
on screen), and waiting for a condition rather than for a time.
"""

import os
import subprocess
import time


class Display:
    def __init__(self, number):
        self.name = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)

    def screenshot(self, path):
        """The whole screen as a PNG."""
        done = subprocess.run(["import", "-window", "root", path], env=self.env, capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"import -window root failed ({done.returncode}): {done.stderr.strip()}")
        return path


def wait_for(what, condition, timeout, interval=0.2):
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
