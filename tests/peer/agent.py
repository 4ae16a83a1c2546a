"""The real agent program (`ovane-vozada --terminal`) on a pseudo-terminal and a private Xvfb,
driven as a person would: by reading its screens and choosing by the choices' labels."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

import protocol as p
from waiting import wait_until

# Every screen begins with the program's name and caption.
HEADER = "\nOVANE Vozada\nVaviriance à distance — OVANE Sarl\n"
SUPPORT_TITLE = "Détails pour le support :"
ENDED_TITLE = "La séance est terminée"
WORDS_LINE = re.compile(r"^([a-z]+)(?: \u00b7 ([a-z]+)){3}$")
CHOICE_LINE = re.compile(r"^(\d+) — (.*)$")


def agent_binary():
    path = os.environ.get("OVANE_AGENT_BINARY") or os.path.join(
        p.REPO, "build", "default", "app", "ovane-vozada")
    if not os.access(path, os.X_OK):
        raise RuntimeError("agent program not found: %s (set OVANE_AGENT_BINARY)" % path)
    return path


class Xvfb:
    def __init__(self, width=640, height=480):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0",
             "%dx%dx24" % (width, height)],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.2)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def paint(self, colour):
        subprocess.run(["xsetroot", "-display", self.display, "-solid", colour], check=True,
                       timeout=20)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Agent:
    """One run of the agent program. Its machine is its own: a private HOME and data directory,
    and no Secret Service (the identity goes to the file keychain there), so nothing it stores
    reaches another test."""

    def __init__(self, display, relay_url, home=None):
        self.home = home or tempfile.mkdtemp(prefix="ovane-peer-agent-")
        self._own_home = home is None
        for d in ("data", "config", "cache", "state", "runtime"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        os.chmod(os.path.join(self.home, "runtime"), 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-bus"),
            "DISPLAY": display,
            "OVANE_VAVIRI_RELAY": relay_url,
        }
        self._master, slave = pty.openpty()
        # The person's typing is not echoed back into what the program prints, and line ends
        # stay as printed.
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.stderr_path = os.path.join(self.home, "stderr.log")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([agent_binary(), "--terminal"], stdin=slave,
                                         stdout=slave, stderr=err, env=env, cwd=self.home,
                                         start_new_session=True)
        os.close(slave)
        self.output = ""
        self._last_output = time.monotonic()
        self.cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, name="agent-pty", daemon=True)
        self._reader.start()

    def _read(self):
        raw = b""
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.cond.notify_all()
                return
            raw += chunk
            text = raw.decode("utf-8", errors="ignore")
            # Keep an incomplete UTF-8 sequence for the next chunk.
            keep = len(raw) - len(text.encode("utf-8"))
            raw = raw[len(raw) - keep:] if keep else b""
            with self.cond:
                self.output += text
                self._last_output = time.monotonic()
                self.cond.notify_all()

    # Reading the screens.

    def wait(self, predicate, timeout, what):
        return wait_until(self.cond, predicate, timeout,
                          lambda: "agent: %s did not happen within %d s; it printed:\n%s"
                          % (what, timeout, self.output[-6000:]),
                          give_up=lambda: self.proc.poll() is not None and
                          not self._reader.is_alive(),
                          tick=0.1)

    def last_screen(self):
        """What was printed since the last screen began (prompts after it included)."""
        start = self.output.rfind(HEADER)
        return self.output[start + 1:] if start >= 0 else self.output

    def wait_screen(self, text, timeout=20):
        """The last screen, once it shows `text`."""
        return self.wait(lambda: text in self.last_screen() and self.last_screen(), timeout,
                         "a screen showing « %s »" % text)

    def wait_quiet(self, seconds=0.3, timeout=20):
        self.wait(lambda: time.monotonic() - self._last_output >= seconds, timeout,
                  "a still screen")

    def choices(self, screen):
        found = {}
        for line in screen.split("\n"):
            m = CHOICE_LINE.match(line)
            if m:
                found[m.group(2)] = m.group(1)
        return found

    def choose(self, label, timeout=20):
        """Types the number the last screen gives to the choice whose label begins with `label`."""
        def number():
            if time.monotonic() - self._last_output < 0.5:
                return None  # the screen may still be changing under the person's finger
            for text, n in self.choices(self.last_screen()).items():
                if text.startswith(label):
                    return n
            return None
        n = self.wait(number, timeout, "the choice « %s »" % label)
        self.type(n)

    def stop_label(self):
        """The label of the last screen's stop choice (always 0)."""
        for text, n in self.choices(self.last_screen()).items():
            if n == "0":
                return text
        raise AssertionError("agent: no stop choice in:\n" + self.last_screen())

    def type(self, text):
        os.write(self._master, (text + "\n").encode("utf-8"))

    def code(self, timeout=20):
        screen = self.wait_screen("Lisez ce code à votre interlocuteur", timeout)
        m = re.search(r"^(\d{6})$", screen, re.M)
        if not m:
            raise AssertionError("agent: no six-digit code line in:\n" + screen)
        return m.group(1)

    def words(self, screen):
        """The four words, printed as one line of their own joined by " · "."""
        for line in screen.split("\n"):
            if WORDS_LINE.match(line):
                return line.split(p.WORD_SEPARATOR)
        raise AssertionError("agent: no line of four words joined by « · » in:\n" + screen)

    def ended(self, timeout=20):
        """The ended screen: (message, support lines, whole screen)."""
        screen = self.wait(
            lambda: ENDED_TITLE in self.last_screen() and SUPPORT_TITLE in self.last_screen()
            and self.last_screen(), timeout, "the end of the session")
        lines = screen.split("\n")
        title = lines.index(ENDED_TITLE)
        support = []
        for line in lines[lines.index(SUPPORT_TITLE) + 1:]:
            if not line.startswith("  "):
                break
            support.append(line[2:])
        return lines[title + 1], support, screen

    # Ending the program.

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._reader.join(5)
        os.close(self._master)
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
