"""The students' work by task and by collect, from the lesson record: one row
per student with the task's state and the files; a file opened read-only,
two collects of a file side by side, a file given back."""
import os
import shutil
import subprocess

from gi.repository import GLib, GtkSource, Gtk

from . import paths, record
from .i18n import _

STATES = {
    record.CHANGED: lambda: _("changed"),
    record.AS_HANDED_OUT: lambda: _("not changed (as handed out)"),
    record.NO_FILE: lambda: _("no file"),
    record.NOT_REACHED: lambda: _("the computer was not reachable"),
}


def moment(label):
    """A label (2026-12-17 10-45-03) as the teacher reads it: 17.12.2026 10:45."""
    try:
        day, clock = label.split(" ")
        year, month, date = day.split("-")
        hours, minutes = clock.split("-")[:2]
    except ValueError:
        return label
    return f"{date}.{month}.{year} {hours}:{minutes}"


def collect_name(label):
    """A collect as the teacher reads it: «сбор от 17.12.2026 10:45»."""
    return _("collect of {when}").format(when=moment(label))


def give_back_command():
    """loader-room's give-back, where the installed loader-room has it."""
    command = shutil.which("loader-room")
    if command is None:
        return None
    try:
        with open(command, encoding="utf-8", errors="replace") as file:
            return command if "give-back" in file.read() else None
    except OSError:
        return None


def source_view(text, name):
    buffer = GtkSource.Buffer()
    if name.upper().endswith((".PAS", ".PP", ".INC")):
        buffer.set_language(GtkSource.LanguageManager.get_default().get_language("pascal"))
    buffer.set_highlight_syntax(True)
    buffer.set_text(text)
    view = GtkSource.View(buffer=buffer, editable=False, monospace=True, show_line_numbers=True,
                          cursor_visible=True, vexpand=True, hexpand=True)
    scroller = Gtk.ScrolledWindow(vexpand=True, hexpand=True)
    scroller.set_child(view)
    return scroller, view


class FileWindow(Gtk.Window):
    """One file of a student at one collect, read-only."""

    def __init__(self, parent, path, title):
        super().__init__(transient_for=parent, title=title, default_width=760, default_height=560)
        try:
            text = record.read_text(path)
        except OSError as error:
            text = _("The file cannot be read: {reason}").format(reason=error.strerror)
        scroller, view = source_view(text, str(path))
        view.update_property([Gtk.AccessibleProperty.LABEL], [title])
        self.set_child(scroller)
        close = Gtk.ShortcutController()
        close.add_shortcut(Gtk.Shortcut.new(Gtk.ShortcutTrigger.parse_string("Escape"),
                                            Gtk.CallbackAction.new(lambda *_a: self.close() or True)))
        self.add_controller(close)


class CompareWindow(Gtk.Window):
    """A file of a student at two collects, side by side."""

    def __init__(self, parent, lesson, computer, student, path, labels, right):
        super().__init__(transient_for=parent, default_width=1100, default_height=600,
                         title=_("{file}: {student}, {computer}, two collects").format(
                             file=path, student=student, computer=computer))
        self.lesson, self.computer, self.student, self.path = lesson, computer, student, path
        self.labels = labels
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        pane = Gtk.Paned(orientation=Gtk.Orientation.HORIZONTAL, wide_handle=True, vexpand=True)
        self.sides = []
        left = max(0, labels.index(right) - 1) if right in labels else 0
        for which, start in ((_("Left"), left), (_("Right"), labels.index(right) if right in labels else 0)):
            side = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
            choose = Gtk.DropDown.new_from_strings([collect_name(label) for label in labels])
            choose.update_property([Gtk.AccessibleProperty.LABEL],
                                   [_("{side}: the collect").format(side=which)])
            choose.set_selected(start)
            scroller, view = source_view("", path)
            view.update_property([Gtk.AccessibleProperty.LABEL], [_("{side}: the file").format(side=which)])
            side.append(choose)
            side.append(scroller)
            self.sides.append((choose, view))
            choose.connect("notify::selected", lambda *_a: self.show())
        pane.set_start_child(self.sides[0][0].get_parent())
        pane.set_end_child(self.sides[1][0].get_parent())
        box.append(pane)
        self.set_child(box)
        self.show()

    def show(self):
        for choose, view in self.sides:
            label = self.labels[choose.get_selected()]
            where = self.lesson.picture(label, self.computer, self.student) / self.path
            try:
                view.get_buffer().set_text(record.read_text(where))
            except OSError:
                view.get_buffer().set_text(_("No such file in this collect"))


class WorkPage(Gtk.Box):
    def __init__(self, window):
        super().__init__(orientation=Gtk.Orientation.VERTICAL, spacing=12, margin_top=12, margin_bottom=12,
                         margin_start=12, margin_end=12)
        self.window = window
        self.lesson = None
        self.tasks = []
        self.labels = []
        self.give_back = None
        bar = Gtk.Box(spacing=6)
        task_label = Gtk.Label(label=_("Task:"))
        self.task_choice = Gtk.DropDown.new_from_strings([])
        self.task_choice.update_property([Gtk.AccessibleProperty.LABEL], [_("Task")])
        self.task_choice.set_tooltip_text(_("The task handed out"))
        collect_label = Gtk.Label(label=_("Collect:"))
        self.collect_choice = Gtk.DropDown.new_from_strings([])
        self.collect_choice.update_property([Gtk.AccessibleProperty.LABEL], [_("Collect")])
        self.collect_choice.set_tooltip_text(_("The work as it stood at this collect"))
        refresh = Gtk.Button(icon_name="view-refresh-symbolic")
        refresh.update_property([Gtk.AccessibleProperty.LABEL], [_("Read the collect folder again")])
        refresh.set_tooltip_text(_("Read the collect folder again"))
        refresh.connect("clicked", lambda _b: self.refresh())
        for child in (task_label, self.task_choice, collect_label, self.collect_choice, refresh):
            bar.append(child)
        self.append(bar)
        self.counts = Gtk.Label(xalign=0, wrap=True)
        self.append(self.counts)
        self.list = Gtk.ListBox(selection_mode=Gtk.SelectionMode.NONE)
        self.list.add_css_class("boxed-list")
        self.list.update_property([Gtk.AccessibleProperty.LABEL], [_("The students")])
        scroller = Gtk.ScrolledWindow(vexpand=True, hscrollbar_policy=Gtk.PolicyType.NEVER)
        scroller.set_child(self.list)
        self.append(scroller)
        self.task_choice.connect("notify::selected", lambda *_a: self.task_changed())
        self.collect_choice.connect("notify::selected", lambda *_a: self.show_rows())
        self._filling = False

    def refresh(self):
        """The tasks and collects read again (a collect or hand-out since)."""
        self.lesson = record.Record(paths.collect_folder())
        if self.give_back is None:
            self.give_back = give_back_command() or ""
        self.tasks = list(reversed(self.lesson.tasks()))
        self._filling = True
        self.task_choice.set_model(Gtk.StringList.new(
            [_('"{name}", handed out {when}').format(name=task.name, when=moment(task.label))
             for task in self.tasks]))
        self._filling = False
        if not self.tasks:
            self.clear()
            self.counts.set_text(_("No task has been handed out yet (the collect folder is {folder}).").format(
                folder=paths.collect_folder()))
            return
        self.task_choice.set_selected(0)
        self.task_changed()

    def task_changed(self):
        if self._filling or not self.tasks:
            return
        task = self.tasks[self.task_choice.get_selected()]
        self.labels = self.lesson.collects_after(task)
        self._filling = True
        self.collect_choice.set_model(Gtk.StringList.new([collect_name(label) for label in self.labels]))
        self._filling = False
        self.collect_choice.set_selected(0)
        self.show_rows()

    def clear(self):
        while (child := self.list.get_first_child()) is not None:
            self.list.remove(child)

    def show_rows(self):
        if self._filling or not self.tasks:
            return
        self.clear()
        if not self.labels:
            self.counts.set_text(_("The work has not been collected since this task was handed out."))
            return
        task = self.tasks[self.task_choice.get_selected()]
        label = self.labels[self.collect_choice.get_selected()]
        rows = self.lesson.rows(task, label, [tile.name for tile in self.window.room.tiles])
        tally = {state: sum(row.state == state for row in rows) for state in STATES}
        self.counts.set_text("; ".join(f"{STATES[state]()}: {count}" for state, count in tally.items()))
        for row in rows:
            self.list.append(self.student_row(task, label, row))

    def student_row(self, task, label, row):
        student = row.student or _("(students unknown)")
        title = _("{computer}: {student}").format(computer=row.computer, student=student)
        expander = _ExpanderRow(title, STATES[row.state]())
        expander.update_property([Gtk.AccessibleProperty.LABEL], [f"{title}: {STATES[row.state]()}"])
        # The files' rows are made when opened: a page of a whole room comes up at once.
        expander.fill = lambda: self.file_rows(expander, task, label, row)
        return expander

    def file_rows(self, expander, task, label, row):
        if not row.files:
            expander.add_row(Gtk.Label(label=_("No files"), xalign=0, margin_start=12, margin_top=6,
                                       margin_bottom=6))
        for path in row.files:
            line = Gtk.Box(spacing=6, margin_start=12, margin_end=6, margin_top=3, margin_bottom=3)
            name = Gtk.Label(label=path, xalign=0, hexpand=True, selectable=True)
            line.append(name)
            where = _("{file} ({student}, {computer})").format(file=path, student=row.student,
                                                               computer=row.computer)
            open_button = Gtk.Button(label=_("Open"))
            open_button.update_property([Gtk.AccessibleProperty.LABEL], [_("Open {what}").format(what=where)])
            open_button.set_tooltip_text(_("Open the file read-only"))
            open_button.connect("clicked", lambda _b, p=path: self.open_file(label, row, p))
            line.append(open_button)
            compare = Gtk.Button(label=_("Compare"))
            compare.update_property([Gtk.AccessibleProperty.LABEL],
                                    [_("Compare {what} between collects").format(what=where)])
            compare.set_tooltip_text(_("The file at two collects side by side"))
            compare.connect("clicked", lambda _b, p=path: self.compare(label, row, p))
            line.append(compare)
            if self.give_back:
                back = Gtk.Button(label=_("Give back"))
                back.update_property([Gtk.AccessibleProperty.LABEL],
                                     [_("Give {what} back to the student").format(what=where)])
                back.set_tooltip_text(_("Put this collect's copy of the file back on the student's computer"))
                back.connect("clicked", lambda _b, p=path: self.give_file_back(label, row, p))
                line.append(back)
            expander.add_row(line)

    def open_file(self, label, row, path):
        where = self.lesson.picture(label, row.computer, row.student) / path
        title = _("{file}: {student}, {computer}, {collect}").format(
            file=path, student=row.student, computer=row.computer, collect=collect_name(label))
        FileWindow(self.window, where, title).present()

    def compare(self, label, row, path):
        labels = self.lesson.versions(row.computer, row.student, path) or [label]
        CompareWindow(self.window, self.lesson, row.computer, row.student, path, labels, label).present()

    def give_file_back(self, label, row, path):
        command = [self.give_back, "give-back", row.computer, row.student, path, "--at", label]
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
        except OSError as error:
            self.window.toast(error.strerror)
            return
        said = []

        def ended(_pid, status):
            said.append(process.stdout.read() or b"")
            lines = b"".join(said).decode("utf-8", "replace").strip().splitlines()
            ok = os.waitstatus_to_exitcode(status) == 0
            self.window.tell(_("The file is given back") if ok else _("The file is not given back"),
                             "\n".join(lines[-6:]))
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, process.pid, ended)


class _ExpanderRow(Gtk.ListBoxRow):
    """A student's row: the title and state, its files shown when opened (a
    toggle button, reachable and named)."""

    def __init__(self, title, state):
        super().__init__(activatable=False)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        head = Gtk.Box(spacing=12, margin_top=6, margin_bottom=6, margin_start=12, margin_end=12)
        text = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, hexpand=True)
        self.title = Gtk.Label(label=title, xalign=0)
        self.title.add_css_class("heading")
        self.state = Gtk.Label(label=state, xalign=0)
        text.append(self.title)
        text.append(self.state)
        head.append(text)
        self.toggle = Gtk.ToggleButton(label=_("Files"), valign=Gtk.Align.CENTER)
        self.toggle.update_property([Gtk.AccessibleProperty.LABEL], [_("Files of {who}").format(who=title)])
        self.toggle.set_tooltip_text(_("Show the student's files at this collect"))
        head.append(self.toggle)
        self.revealer = Gtk.Revealer()
        self.rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.revealer.set_child(self.rows)
        box.append(head)
        box.append(self.revealer)
        self.set_child(box)
        self.fill = None
        self.filled = False
        self.toggle.connect("toggled", self._toggled)

    def _toggled(self, toggle):
        if toggle.get_active() and not self.filled and self.fill:
            self.filled = True
            self.fill()
        self.revealer.set_reveal_child(toggle.get_active())

    def add_row(self, widget):
        self.rows.append(widget)
