"""The program's windows as the accessibility tree (AT-SPI) shows them: the
main window by its title, and the GTK folder chooser, which lies outside
the page and is driven here as a screen reader user would: its location
entry opened by its own action, the folder's path put into the entry and
read back, then its "Select" button pressed. No keys, no pointer.

Needs DISPLAY and DBUS_SESSION_BUS_ADDRESS in this process's environment
before the first use: the accessibility bus is found through the session
bus, so the program must run on the same one.
"""

import time

CHOOSER = "file chooser"


class AccessibilityError(Exception):
    pass


class Accessibility:
    def __init__(self):
        # Imported here: it reads the environment when it is first loaded.
        import pyatspi
        self.atspi = pyatspi

    # --- the tree ---------------------------------------------------------
    def application(self, pid):
        """The accessible application of the process pid, or None."""
        for app in self.atspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that just went away
                continue
        return None

    def showing(self, accessible):
        return accessible.getState().contains(self.atspi.STATE_SHOWING)

    def walk(self, accessible):
        yield accessible
        for i in range(accessible.childCount):
            child = accessible.getChildAtIndex(i)
            if child is not None:
                yield from self.walk(child)

    def windows(self, pid):
        """The process's showing top-level windows: [(role, name, accessible)]."""
        app = self.application(pid)
        if app is None:
            return []
        found = []
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is not None and self.showing(window):
                found.append((window.getRoleName(), window.name, window))
        return found

    def window_titled(self, pid, title):
        """The showing main window of that title, or None."""
        for role, name, window in self.windows(pid):
            if role == "frame" and name == title:
                return window
        return None

    def chooser(self, pid):
        """The showing folder chooser dialog, or None."""
        for role, _, window in self.windows(pid):
            if role == CHOOSER:
                return window
        return None

    def first(self, root, role, name=None, showing=True):
        """The first descendant of root (root not included) of that role
        and name, or None."""
        walk = self.walk(root)
        next(walk)
        for accessible in walk:
            if accessible.getRoleName() == role and (name is None or accessible.name == name) \
                    and (not showing or self.showing(accessible)):
                return accessible
        return None

    def do_action(self, accessible, action):
        actions = accessible.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        if action not in names:
            raise AccessibilityError(f"{accessible.getRoleName()} \"{accessible.name}\" offers no "
                                     f"action \"{action}\" (it offers {names})")
        if not actions.doAction(names.index(action)):
            raise AccessibilityError(f"the action \"{action}\" of \"{accessible.name}\" was refused")

    # --- the folder chooser -----------------------------------------------
    def choose_folder(self, dialog, folder, timeout, before_select=None):
        """Puts folder into the dialog's location entry, checks that the
        entry holds exactly it (GTK's completion could have added to it),
        calls before_select() and presses "Select"."""
        deadline = time.monotonic() + timeout
        # The dialog holds the chooser widget, which can show its location
        # entry.
        widget = self.first(dialog, CHOOSER)
        if widget is None:
            raise AccessibilityError("the folder chooser dialog holds no file chooser widget")
        self.do_action(widget, "show_location")
        entry = None
        while entry is None:
            entry = self.first(dialog, "text")
            if entry is None:
                if time.monotonic() > deadline:
                    raise AccessibilityError("the folder chooser's location entry never showed")
                time.sleep(0.1)
        if not entry.queryEditableText().setTextContents(folder):
            raise AccessibilityError("the folder chooser's location entry refused the text")
        # The entry may complete what it was given once the folder's parent
        # is read: it must still hold the folder alone, twice in a row.
        steady = 0
        while steady < 2:
            text = entry.queryText().getText(0, -1)
            if text != folder:
                if time.monotonic() > deadline:
                    raise AccessibilityError(f"the location entry shows {text!r}, not {folder!r}")
                entry.queryEditableText().setTextContents(folder)
                steady = 0
            else:
                steady += 1
            time.sleep(0.2)
        if before_select is not None:
            before_select()
        select = self.first(dialog, "push button", "Select")
        if select is None:
            raise AccessibilityError("the folder chooser shows no \"Select\" button")
        self.do_action(select, "click")
