"""A small client of the W3C WebDriver HTTP protocol, for WebKitGTK's own
driver (WebKitWebDriver): sessions, elements found by XPath, clicks, texts
and screenshots. Standard library only.

The driver starts the program itself for each new session, from the
capability "webkitgtk:browserOptions" (the binary and its arguments), and
ends it when the session is deleted.
"""

import base64
import json
import socket
import urllib.error
import urllib.request

# The key under which the protocol hands out an element's reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class WebDriverError(Exception):
    """An error the driver answered with: its code ("no such element",
    "stale element reference", ...) and message."""

    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code


def free_port():
    """A loopback port free right now, for the driver to listen on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def xpath_literal(text):
    """text as an XPath string literal, whatever quotes it holds."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    parts = text.split("'")
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in parts) + ")"


class Driver:
    """The driver process's HTTP end."""

    def __init__(self, url):
        self.url = url.rstrip("/")

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with NO_PROXY.open(req, timeout=timeout) as answer:
                payload = answer.read()
        except urllib.error.HTTPError as refused:
            payload = refused.read()
            try:
                value = json.loads(payload)["value"]
                code, message = value["error"], value.get("message", "")
            except (ValueError, KeyError, TypeError):
                code, message = f"HTTP {refused.code}", payload.decode(errors="replace")
            raise WebDriverError(code, message) from None
        return json.loads(payload)["value"] if payload else None

    def ready(self):
        """True once the driver answers; False while it is still starting."""
        try:
            return bool(self.request("GET", "/status", timeout=5).get("ready"))
        except (OSError, ValueError):
            return False

    def new_session(self, capabilities, timeout=180):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}},
                             timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))


class Element:
    def __init__(self, session, ref):
        self.session = session
        self.ref = ref

    def _path(self, tail):
        return f"/element/{self.ref}/{tail}"

    def click(self):
        self.session.call("POST", self._path("click"), {})

    @property
    def text(self):
        """The element's text as drawn (captions in capitals read so)."""
        return self.session.call("GET", self._path("text"))

    def displayed(self):
        return bool(self.session.call("GET", self._path("displayed")))

    def enabled(self):
        return bool(self.session.call("GET", self._path("enabled")))


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def call(self, method, path, body=None, timeout=120):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout=timeout)

    def find_all(self, xpath):
        """Every element that xpath selects, in document order."""
        found = self.call("POST", "/elements", {"using": "xpath", "value": xpath})
        return [Element(self, item[ELEMENT]) for item in found]

    def find(self, xpath):
        """The first element xpath selects that is displayed, or None."""
        for element in self.find_all(xpath):
            try:
                if element.displayed():
                    return element
            except WebDriverError as gone:
                if gone.code != "stale element reference":
                    raise
        return None

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def page_text(self):
        """The page's text as drawn, for the log of what was seen."""
        return self.script("return document.body ? document.body.innerText : '';")

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def delete(self):
        """Ends the session; the driver ends the program if it still runs."""
        self.call("DELETE", "", timeout=60)
