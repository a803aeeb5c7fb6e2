"""The window «Класс»: the room's computers as tiles, the actions on the
selected ones, the first start, the students' work."""
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Adw", "1")
from gi.repository import Adw, Gdk, Gio, GLib, Gtk  # noqa: E402

from . import paths  # noqa: E402
from .i18n import _, ngettext, room_gettext  # noqa: E402

# What the first frame does not need (the room file read, the tiles, a run,
# the work page, the first start) is imported when first used.

APP_ID = "org.schoollab.loader.Room"

CSS = b"""
.room-tile { padding: 12px; }
"""
# Drawn by the processor (the cairo renderer), a card's blurred shadow is
# blurred again in every frame that touches its tile, at every step of a
# run: the tiles get a plain line for a frame instead.
CSS_CAIRO = b"""
.room-tile { box-shadow: 0 0 0 1px alpha(currentColor, 0.12); }
"""


def named(widget, label, tooltip=None):
    """A control as a screen reader names it (and its tooltip, where its look
    alone does not say)."""
    widget.update_property([Gtk.AccessibleProperty.LABEL], [label])
    if tooltip:
        widget.set_tooltip_text(tooltip)
    return widget


class RoomPage(Gtk.Box):
    """The grid of the room's computers and the actions."""

    def __init__(self, window):
        super().__init__(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        self.window = window
        self.set_margin_top(12)
        self.set_margin_bottom(12)
        self.set_margin_start(12)
        self.set_margin_end(12)
        self.tiles = []
        self.stepped = []  # tiles with steps not yet written
        self.run = None
        self.need_password = False

        actions = Gtk.Box(spacing=6)
        self.setup_button = Gtk.Button(label=_("Prepare"))
        named(self.setup_button, _("Prepare"),
              _("Install the launcher and the environments on the selected computers"))
        self.handout_button = Gtk.Button(label=_("Hand out a task"))
        named(self.handout_button, _("Hand out a task"),
              _("Choose a file and hand it out to the students of the selected computers; "
                "a file dropped onto the window is handed out too"))
        self.collect_button = Gtk.Button(label=_("Collect the work"))
        named(self.collect_button, _("Collect the work"),
              _("Copy the students' work from the selected computers"))
        self.stop_button = Gtk.Button(label=_("Stop"), sensitive=False)
        named(self.stop_button, _("Stop"),
              _("Stop the run: the computers in the middle of a step are left as a rerun mends them"))
        self.stop_button.add_css_class("destructive-action")
        for button in (self.setup_button, self.handout_button, self.collect_button):
            button.add_css_class("suggested-action") if button is self.setup_button else None
            actions.append(button)
        actions.append(self.stop_button)
        spacer = Gtk.Box(hexpand=True)
        actions.append(spacer)
        self.all_button = Gtk.Button(label=_("Select all"))
        named(self.all_button, _("Select all"), _("Select every computer of the room"))
        self.none_button = Gtk.Button(label=_("Select none"))
        named(self.none_button, _("Select none"), _("Clear the selection"))
        actions.append(self.all_button)
        actions.append(self.none_button)
        self.append(actions)

        self.setup_button.connect("clicked", lambda _b: self.start("setup"))
        self.handout_button.connect("clicked", lambda _b: self.choose_task())
        self.collect_button.connect("clicked", lambda _b: self.start(
            "collect", ["-e", json.dumps({"dest": str(paths.collect_folder())}, ensure_ascii=False)]))
        self.stop_button.connect("clicked", lambda _b: self.stop())
        self.all_button.connect("clicked", lambda _b: self.select(True))
        self.none_button.connect("clicked", lambda _b: self.select(False))

        self.flow = Gtk.FlowBox(selection_mode=Gtk.SelectionMode.NONE, homogeneous=True,
                                column_spacing=12, row_spacing=12, max_children_per_line=8,
                                valign=Gtk.Align.START)
        named(self.flow, _("The room's computers"))
        scroller = Gtk.ScrolledWindow(vexpand=True, hscrollbar_policy=Gtk.PolicyType.NEVER)
        scroller.set_child(self.flow)
        self.append(scroller)

        self.summary = Gtk.Label(xalign=0, wrap=True, selectable=True)
        self.summary.set_text(_("Reading the room file..."))
        self.append(self.summary)
        self.show_work = Gtk.Button(label=_("Show the work"), visible=False, halign=Gtk.Align.START)
        named(self.show_work, _("Show the work"), _("The students' work by task and by collect"))
        self.show_work.connect("clicked", lambda _b: self.window.show_page("work"))
        self.append(self.show_work)
        self.update_buttons()

    # ---- the room ----
    def load(self):
        """The room file read by ansible-inventory, in the background."""
        from . import room
        command = room.inventory_command(paths.room_file())
        try:
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
        except OSError:
            self.summary.set_text(_("ansible-inventory is missing (it comes with the package ansible-core)"))
            return

        def ended(status, out, err):
            if status != 0:
                said = err.decode("utf-8", "replace").strip().splitlines()
                self.summary.set_text(_("The room file {file} cannot be read: {reason}").format(
                    file=paths.room_file(), reason=said[-1] if said else "?"))
                return
            self.fill(room.computers_from_listing(out.decode("utf-8", "replace")))
            # The run layer loaded now, while the teacher looks at the room: not on the first click.
            GLib.idle_add(lambda: self._load_run_layer() and False, priority=GLib.PRIORITY_LOW)
        room.read_whole(process, ended)

    @staticmethod
    def _load_run_layer():
        importlib.import_module(".runner", __package__)
        paths.collection()
        importlib.import_module("ansible_collections.schoollab.loader_room.plugins.module_utils.run")

    def fill(self, computers):
        from . import room
        from .tiles import Tile
        reached = room.load_reached()
        self.computers = computers
        for tile in self.tiles:
            self.flow.remove(tile.get_parent())
        self.tiles = [Tile(computer, reached.get(computer.name)) for computer in computers]
        for tile in self.tiles:
            tile.on_step = self.stepped_on
            tile.check.connect("toggled", lambda _c: self.update_buttons())
            child = Gtk.FlowBoxChild(child=tile, focusable=False)
            child.update_property([Gtk.AccessibleProperty.LABEL], [tile.name])
            self.flow.append(child)
        self.summary.set_text(ngettext("The room: {count} computer.", "The room: {count} computers.",
                                       len(computers)).format(count=len(computers)) if computers
                              else _("The room file {file} names no computer under [room].").format(
                                  file=paths.room_file()))
        self.update_buttons()

    def stepped_on(self, tile):
        """A tile's step, written with every other one as the next frame
        begins: however fast the steps come, a tile is drawn once a frame."""
        if not self.stepped:
            self.add_tick_callback(self.write_steps)
        self.stepped.append(tile)

    def write_steps(self, _widget, _clock):
        stepped, self.stepped = self.stepped, []
        for tile in stepped:
            tile.write_step()
        return False

    def selected(self):
        return [tile for tile in self.tiles if tile.check.get_active()]

    def select(self, on):
        for tile in self.tiles:
            tile.check.set_active(on)

    def update_buttons(self):
        running = self.run is not None and self.run.running
        some = bool(self.selected())
        for button in (self.setup_button, self.handout_button, self.collect_button):
            button.set_sensitive(some and not running)
        self.stop_button.set_sensitive(running)

    # ---- runs ----
    def choose_task(self):
        chooser = Gtk.FileChooserNative(title=_("The task to hand out"), transient_for=self.window,
                                        action=Gtk.FileChooserAction.OPEN, accept_label=_("Hand out"),
                                        cancel_label=_("Cancel"), modal=True)

        def chosen(dialog, response):
            if response == Gtk.ResponseType.ACCEPT and dialog.get_file() is not None:
                self.hand_out(dialog.get_file().get_path())
            dialog.destroy()
        chooser.connect("response", chosen)
        self._chooser = chooser  # kept alive while it is shown
        chooser.show()

    def hand_out(self, path, confirm=False):
        """The DOS name checked before anything runs."""
        if path is None:
            return
        paths.collection()
        from ansible_collections.schoollab.loader_room.plugins.module_utils.handout import dos_name, reason_texts
        name = os.path.basename(path)
        _dos, reasons = dos_name(name, os.path.isfile(path))
        if reasons:
            self.window.tell(_('"{file}" cannot be handed out under its name').format(file=name),
                             "\n".join("— " + reason for reason in reason_texts(reasons, room_gettext)))
            return
        extra = ["-e", json.dumps({"task": os.path.abspath(path), "dest": str(paths.collect_folder())},
                                  ensure_ascii=False)]
        if not confirm:
            self.start("handout", extra)
            return
        count = len(self.selected())
        self.window.ask(_('Hand out "{file}"?').format(file=name),
                        ngettext("To the students of {count} selected computer.",
                                 "To the students of {count} selected computers.", count).format(count=count),
                        _("Hand out"), lambda: self.start("handout", extra))

    def start(self, command, extra=(), chosen=None, then=None):
        """A run on the selected computers (or those `chosen`); where `then`
        is given, then(None) once the run is under way and then(the outcome's
        line) once it ends."""
        if self.run is not None and self.run.running:
            return
        selected = chosen or self.selected()
        if not selected:
            return
        if self.need_password or any(tile.computer.become for tile in selected):
            self.window.ask_password(lambda password: self.launch(command, extra, selected, password, then))
        else:
            self.launch(command, extra, selected, None, then)

    def launch(self, command, extra, selected, password, then=None):
        # A give-back is for its one computer, even in a room of one.
        limit = None if len(selected) == len(self.tiles) and command != "give_back" \
            else [tile.name for tile in selected]
        self.current = {tile.name: tile for tile in selected}
        self.command = command
        self.then, self.lines = then, []
        for tile in selected:
            tile.waiting(0)
        self.summary.set_text(_("Working..."))
        self.show_work.set_visible(False)
        from .runner import Run
        self.run = Run(command, paths.room_file(), extra, limit, password, self.event, self.ended)
        try:
            self.run.start()
        except OSError as error:
            self.run = None
            self.summary.set_text(_("ansible-playbook cannot be started: {reason}").format(reason=error.strerror))
            for tile in selected:
                tile.set_state("idle", _("not contacted yet"))
            if then is not None:
                then(self.summary.get_text())
        else:
            if then is not None:
                then(None)
        self.update_buttons()

    def event(self, event):
        kind = event.get("event")
        tile = self.current.get(str(event.get("computer")))
        if kind == "computers":
            for tile in self.current.values():
                tile.steps_total = int(event.get("steps") or 0)
        elif kind == "step" and tile is not None:
            tile.step(str(event.get("step") or ""))
        elif kind == "done" and tile is not None:
            tile.done(event)
            self.lines.append(str(event.get("line") or ""))
            if event.get("reason") == "sudo_password":
                self.need_password = True
            self.count()
        elif kind == "finished":
            self.finished = event.get("summary") or {}

    def count(self):
        done = sum(tile.kind == "done" for tile in self.current.values())
        over = sum(tile.kind in ("done", "not_done") for tile in self.current.values())
        self.summary.set_text(_("Working... finished: {over} of {total}, done: {done}").format(
            over=over, total=len(self.current), done=done))

    def ended(self, status, stopped):
        summary = getattr(self, "finished", None) or {}
        self.finished = None
        for name, tile in self.current.items():
            reason = (summary.get("not_done") or {}).get(name)
            if tile.kind in ("done", "not_done"):
                continue
            if reason and not stopped:  # the run said why (stopped before it, say)
                tile.done({"outcome": "not_done", "reason": reason.get("reason"), "text": reason.get("text")})
            else:
                tile.left(stopped)
        from . import room
        room.save_reached({tile.name: tile.reached_at for tile in self.tiles if tile.reached_at})
        done = [tile for tile in self.current.values() if tile.kind == "done"]
        total = len(self.current)
        text = _("Summary: done {done} of {total}.").format(done=len(done), total=total)
        if stopped:
            text = _("Stopped.") + " " + text
        if summary.get("teacher"):
            text += " " + _("Stopped on this computer (the teacher's): {reason}").format(reason=summary["teacher"])
        elif status not in (0, None) and not summary and not stopped:
            said = self.run.text().strip().splitlines()
            text += " " + _("ansible-playbook stopped: {reason}").format(reason=said[-1] if said else status)
        self.summary.set_text(text)
        if self.command == "collect" and done:
            self.show_work.set_visible(True)
        if self.command in ("collect", "handout") and self.window.work is not None:
            self.window.work.stale()
        self.update_buttons()
        if self.then is not None:  # the computer's own line where it said one
            self.then("\n".join(line for line in self.lines if line) or text)

    def give_back(self, computer, student, path, source, then):
        """A file of a collect back into the student's DOSWORK on that one
        computer, as loader-room give-back does: the same playbook, its
        outcome on the computer's tile and through `then` (as start calls
        it), which says under which name the file came back, or why not."""
        tile = next((tile for tile in self.tiles if tile.name == computer), None)
        if tile is None:
            then(_("The room file {file} names no computer {computer}: the file is not given back.").format(
                file=paths.room_file(), computer=computer))
            return
        if self.run is not None and self.run.running:
            then(_("Another run is under way: give the file back once it ends."))
            return
        paths.collection()
        from ansible_collections.schoollab.loader_room.plugins.module_utils.give_back import dos_bytes, reason_texts
        extra = ["-e", json.dumps({"src": str(source), "student": student,
                                   "name_hex": dos_bytes(path.split("/")[-1]).hex(),
                                   "give_back_texts": reason_texts(room_gettext)}, ensure_ascii=False)]
        self.start("give_back", extra, [tile], then)

    def stop(self):
        if self.run is not None:
            self.run.stop()
            self.summary.set_text(_("Stopping: the steps under way end, the rest is not started..."))
            self.stop_button.set_sensitive(False)


class Window(Adw.ApplicationWindow):
    def __init__(self, app):
        super().__init__(application=app, title=_("Room"), default_width=1000, default_height=700)
        self.stack = Adw.ViewStack()
        self.room = RoomPage(self)
        # The work page is made when first shown (it reads the lesson record then anyway).
        self.work, self.work_holder = None, Gtk.Box()
        self.stack.add_titled(self.room, "room", _("Computers")).set_icon_name("computer-symbolic")
        self.stack.add_titled(self.work_holder, "work", _("Work")).set_icon_name("folder-documents-symbolic")
        self.stack.connect("notify::visible-child", self._page_changed)
        header = Adw.HeaderBar()
        self.switcher = Adw.ViewSwitcherTitle(stack=self.stack, title=_("Room"))
        header.set_title_widget(self.switcher)
        self.toasts = Adw.ToastOverlay()
        self.outer = Gtk.Stack()
        self.outer.add_named(self.stack, "main")
        self.toasts.set_child(self.outer)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.append(header)
        box.append(self.toasts)
        self.toasts.set_vexpand(True)
        self.set_content(box)

        drop = Gtk.DropTarget.new(Gdk.FileList, Gdk.DragAction.COPY)
        drop.connect("drop", self._dropped)
        self.add_controller(drop)

        if paths.room_file().exists():
            self.outer.set_visible_child_name("main")
            # The room is read once the window is up: it never holds the window back.
            GLib.idle_add(lambda: self.room.load() and False, priority=GLib.PRIORITY_LOW)
        else:
            from .firststart import FirstStart
            self.first = FirstStart(self)
            self.outer.add_named(self.first, "first")
            self.outer.set_visible_child_name("first")
            self.switcher.set_sensitive(False)

    def room_written(self):
        self.outer.set_visible_child_name("main")
        self.switcher.set_sensitive(True)
        self.room.load()

    def show_page(self, name):
        self.stack.set_visible_child_name(name)

    def _page_changed(self, *_args):
        if self.stack.get_visible_child_name() == "work":
            if self.work is None:
                from .work import WorkPage
                self.work = WorkPage(self)
                self.work.set_hexpand(True)
                self.work_holder.append(self.work)
            self.work.refresh()
        elif self.work is not None:
            self.work.leave()

    def _dropped(self, _target, value, _x, _y):
        files = value.get_files() if value is not None else []
        if len(files) != 1 or self.outer.get_visible_child_name() != "main":
            self.tell(_("Drop one file to hand it out"), "")
            return False
        self.stack.set_visible_child_name("room")
        self.room.hand_out(files[0].get_path(), confirm=True)
        return True

    # ---- dialogs ----
    def dialog(self, heading, body, responses, extra=None, then=None):
        """A question with its answers as buttons (the last one the default;
        Escape is the first). Built here: libadwaita 1.2's message dialog
        names each of its buttons twice to a screen reader."""
        dialog = Adw.Window(transient_for=self, modal=True, title=heading, resizable=False,
                            accessible_role=Gtk.AccessibleRole.DIALOG, default_width=420)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12, margin_top=24, margin_bottom=24,
                      margin_start=24, margin_end=24)
        title = Gtk.Label(label=heading, wrap=True, max_width_chars=40)
        title.add_css_class("title-2")
        box.append(title)
        if body:
            box.append(Gtk.Label(label=body, wrap=True, max_width_chars=50, selectable=True, xalign=0))
        if extra is not None:
            box.append(extra)
        buttons = Gtk.Box(spacing=12, halign=Gtk.Align.END, margin_top=12)
        answered = []

        def answer(key):
            if answered:
                return
            answered.append(key)
            dialog.close()
            if then is not None:
                then(key)
        for n, (key, label) in enumerate(responses):
            button = Gtk.Button(label=label)
            if n == len(responses) - 1 and len(responses) > 1:
                button.add_css_class("suggested-action")
                dialog.set_default_widget(button)
            button.connect("clicked", lambda _b, key=key: answer(key))
            buttons.append(button)
        box.append(buttons)
        dialog.set_content(box)
        escape = Gtk.ShortcutController()
        escape.add_shortcut(Gtk.Shortcut.new(Gtk.ShortcutTrigger.parse_string("Escape"),
                                             Gtk.CallbackAction.new(lambda *_a: answer(responses[0][0]) or True)))
        dialog.add_controller(escape)
        dialog.connect("close-request", lambda _d: answer(responses[0][0]) or False)
        dialog.present()
        return dialog

    def tell(self, heading, body):
        self.dialog(heading, body, [("close", _("Close"))])

    def ask(self, heading, body, yes, then):
        self.dialog(heading, body, [("cancel", _("Cancel")), ("yes", yes)],
                    then=lambda key: then() if key == "yes" else None)

    def ask_password(self, then):
        """The sudo password for this run alone: kept in memory until
        ansible-playbook reads it from a pipe."""
        entry = Gtk.PasswordEntry(show_peek_icon=True, activates_default=True)
        named(entry, _("The sudo password"))

        def answered(key):
            password = entry.get_text()
            entry.set_text("")
            if key == "run":
                then(password)
            elif key == "none":
                then(None)
        self.dialog(_("The sudo password"),
                    _("The room's computers ask for the sudo password. It is used for this run only and "
                      "is not saved anywhere."),
                    [("cancel", _("Cancel")), ("none", _("Without a password")), ("run", _("Run"))],
                    extra=entry, then=answered)
        entry.grab_focus()

    def toast(self, text):
        self.toasts.add_toast(Adw.Toast(title=text))


class Application(Adw.Application):
    def __init__(self):
        super().__init__(application_id=APP_ID, flags=Gio.ApplicationFlags.NON_UNIQUE)
        self.connect("activate", self._activate)

    def _activate(self, _app):
        provider = Gtk.CssProvider()
        provider.load_from_data(CSS + (CSS_CAIRO if os.environ.get("GSK_RENDERER") == "cairo" else b""))
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), provider,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        window = Window(self)
        if os.environ.get("LOADER_ROOM_WINDOW_MEASURE"):  # bench/window-start
            from . import measure
            measure.Measure(window, os.environ["LOADER_ROOM_WINDOW_MEASURE"])
        window.present()

def choose_renderer(environ=os.environ):
    """The cairo renderer where GL could only be drawn by the processor (no
    graphics device: no /dev/dri render node, no NVIDIA device): GTK 4's GL
    renderer then draws the whole window at every frame, tens of
    milliseconds on the main loop at each step of a run, where cairo draws
    only what changed. A renderer the teacher chose (GSK_RENDERER) stays."""
    if "GSK_RENDERER" in environ:
        return
    if any(Path("/dev/dri").glob("renderD*")) or Path("/dev/nvidia0").exists():
        return
    environ["GSK_RENDERER"] = "cairo"


def main(argv=None):
    choose_renderer()
    return Application().run(argv if argv is not None else sys.argv)
