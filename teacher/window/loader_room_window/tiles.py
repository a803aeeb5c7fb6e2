"""One computer of the room as a tile: its name (a check box: the selection),
its state in words, a progress bar while it works, when it was last reached."""
import time

from gi.repository import Gtk, Pango

from .i18n import _

# Reasons whose advice differs in the window: it asks the password itself.
WINDOW_REASONS = {
    "sudo_password": lambda: _("sudo asks for a password: run again, and the window asks for it"),
}
# A computer that answered, even if its step then failed.
REACHED_DESPITE = {"sudo_password", "no_space", "dpkg_busy", "python_missing", "other"}


def when(seconds):
    """A moment as the teacher reads it: 17.12.2026 10:45."""
    return time.strftime("%d.%m.%Y %H:%M", time.localtime(seconds))


class Tile(Gtk.Box):
    def __init__(self, computer, reached_at=None):
        super().__init__(orientation=Gtk.Orientation.VERTICAL, spacing=6,
                         accessible_role=Gtk.AccessibleRole.GROUP)
        self.add_css_class("card")
        self.add_css_class("room-tile")
        self.set_size_request(220, -1)
        self.computer = computer
        self.name = computer.name
        self.check = Gtk.CheckButton(label=computer.name, active=True)
        self.check.set_tooltip_text(_("Select {computer} for the next action").format(computer=computer.name))
        self.check.add_css_class("heading")
        # The state in one line while it changes at every step (no text
        # reflowed across the room's tiles); the words of the outcome, which
        # may be long, wrap beneath it once.
        self.state = Gtk.Label(xalign=0, ellipsize=Pango.EllipsizeMode.END, width_chars=26, max_width_chars=26)
        self.detail = Gtk.Label(xalign=0, wrap=True, max_width_chars=26, visible=False)
        # The bar keeps its room in the tile while it is hidden (laid out,
        # neither drawn nor shown to a screen reader): a tile keeps its size
        # when a run starts, so the room's grid is never laid out again.
        self.progress = Gtk.ProgressBar()
        self.progress.update_property([Gtk.AccessibleProperty.LABEL],
                                      [_("{computer}: progress").format(computer=computer.name)])
        self.reached = Gtk.Label(xalign=0, wrap=True, max_width_chars=28)
        self.reached.add_css_class("dim-label")
        self.reached.add_css_class("caption")
        for child in (self.check, self.state, self.detail, self.progress, self.reached):
            self.append(child)
        self.update_property([Gtk.AccessibleProperty.LABEL], [self.name])
        # The tooltip is the state, read when it is shown: a tooltip set
        # anew makes GTK ask again for the one under the pointer, and
        # redraw it, at each change of every tile.
        self.set_has_tooltip(True)
        self.connect("query-tooltip", self._tooltip)
        # What the widgets show now: each is written only when it changes
        # (a call into GTK, and for some a message to a screen reader).
        self.shown = {}
        self.bar_shown = True
        self.show_bar(False)
        self.kind = "idle"
        self.text = ""
        self.steps_seen = 0
        self.steps_total = 0
        self.step_name = ""
        self.step_pending = False
        self.on_step = Tile.write_step  # the room's: each step written as the next frame begins
        self.set_reached(reached_at)
        self.set_state("idle", _("not contacted yet"))

    def put(self, key, value, write):
        if self.shown.get(key) != value:
            self.shown[key] = value
            write(value)

    def show_bar(self, shown):
        if shown != self.bar_shown:
            self.bar_shown = shown
            self.progress.set_child_visible(shown)
            self.progress.update_state([Gtk.AccessibleState.HIDDEN], [not shown])

    def _tooltip(self, _widget, _x, _y, _keyboard, tooltip):
        tooltip.set_text(self.text)
        return True

    def _say(self):
        self.put("description", self.text + ". " + self.shown.get("reached", ""),
                 lambda said: self.update_property([Gtk.AccessibleProperty.DESCRIPTION], [said]))

    def set_state(self, kind, text):
        """The state: its first words on the state's line, the rest (a
        reason, what to do) wrapped beneath."""
        self.kind = kind
        self.text = text
        head, colon, rest = text.partition(": ")
        if kind in ("working", "waiting", "idle") or not rest or len(text) <= 26:
            self.put("state", text, self.state.set_text)
            self.put("detail shown", False, self.detail.set_visible)
        else:
            self.put("state", head + colon.rstrip(), self.state.set_text)
            self.put("detail", rest, self.detail.set_text)
            self.put("detail shown", True, self.detail.set_visible)
        css = {"done": "success", "not_done": "error", "stopped": "warning", "working": "accent"}.get(kind)
        for key, label, name in (("state css", self.state, css),
                                 ("detail css", self.detail, css if kind != "working" else None)):
            before = self.shown.get(key)
            if before != name:
                self.shown[key] = name
                if before:
                    label.remove_css_class(before)
                if name:
                    label.add_css_class(name)
        self.show_bar(kind == "working")
        self._say()

    def set_reached(self, seconds):
        self.reached_at = seconds
        self.put("reached", _("last reached: {when}").format(when=when(seconds)) if seconds
                 else _("never reached yet"), self.reached.set_text)
        self._say()

    # ---- a run's events ----
    def waiting(self, total):
        self.steps_seen, self.steps_total = 0, total
        self.set_state("waiting", _("waiting for its turn"))

    def step(self, name):
        self.steps_seen += 1
        self.step_name = name
        if self.kind != "working":
            self.set_state("working", self.step_text())
            self.progress.set_fraction(self.fraction())
        elif not self.step_pending:
            # Only the line and the bar, once a frame however many steps
            # came since (the room writes them as a frame begins): the
            # tile's description and its colours stay as the first step
            # set them (its tooltip reads the line as it is).
            self.step_pending = True
            self.on_step(self)

    def step_text(self):
        total = max(self.steps_total, self.steps_seen)
        return _("working: step {step} of {total}").format(step=self.steps_seen, total=total)

    def fraction(self):
        total = max(self.steps_total, self.steps_seen)
        return min(self.steps_seen / total, 1.0) if total else 0.0

    def write_step(self):
        self.step_pending = False
        if self.kind == "working":
            self.text = self.step_text()
            self.put("state", self.text, self.state.set_text)
            self.progress.set_fraction(self.fraction())

    def done(self, event):
        reason = event.get("reason")
        if event.get("outcome") == "done":
            self.set_state("done", _("done: {what}").format(what=event.get("text") or ""))
            self.set_reached(time.time())
            return
        text = WINDOW_REASONS[reason]() if reason in WINDOW_REASONS else event.get("text") or ""
        self.set_state("not_done", _("not done: {reason}").format(reason=text))
        if reason in REACHED_DESPITE:
            self.set_reached(time.time())

    def left(self, stopped):
        """The run ended before this computer was done."""
        if self.kind == "working":
            if stopped:
                self.set_state("stopped", _("stopped at step {step} of {total}: run it again, and the rerun "
                                            "finishes it").format(step=self.steps_seen,
                                                                  total=max(self.steps_total, self.steps_seen)))
            else:
                self.set_state("not_done", _("not done: the run ended in the middle of a step"))
        elif self.kind == "waiting":
            self.set_state("stopped" if stopped else "not_done",
                           _("not started: the run stopped before it") if stopped
                           else _("not reached: the run stopped before it"))
