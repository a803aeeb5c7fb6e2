"""The students' work by task and by collect, from the lesson record: one row
per student with the task's state and the files; a file opened read-only,
two collects of a file side by side, a file given back."""
import threading

import gi

gi.require_version("GtkSource", "5")
from gi.repository import Gio, GLib, GObject, GtkSource, Gtk  # noqa: E402

from . import paths, record  # noqa: E402
from .i18n import _  # noqa: E402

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



def named_button(text, name):
    """A button that shows a short text and is named whole for a screen reader.
    Its text a label of its own: GTK 4.16 and later name a button by the label
    it makes itself, over the name it is given."""
    button = Gtk.Button(child=Gtk.Label(label=text))
    button.update_property([Gtk.AccessibleProperty.LABEL], [name])
    return button

class FileWindow(Gtk.Window):
    """One file of a student at one collect, read-only."""

    def __init__(self, parent, path, title):
        super().__init__(transient_for=parent, title=title, default_width=760, default_height=560)
        self.set_titlebar(Gtk.HeaderBar())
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
        self.set_titlebar(Gtk.HeaderBar())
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


class Student(GObject.Object):
    """A row of the list: one student at one collect."""

    def __init__(self, row):
        super().__init__()
        self.row = row


class WorkPage(Gtk.Box):
    """The students of a task at a collect (a list that makes widgets for
    the rows in sight alone: a room of 30 computers comes up at once), and
    the files of the one selected."""

    def __init__(self, window):
        super().__init__(orientation=Gtk.Orientation.VERTICAL, spacing=12, margin_top=12, margin_bottom=12,
                         margin_start=12, margin_end=12)
        self.window = window
        self.lesson = None
        self.tasks = []
        self.labels = []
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

        self.store = Gio.ListStore.new(Student)
        self.selection = Gtk.SingleSelection(model=self.store, autoselect=False, can_unselect=True)
        factory = Gtk.SignalListItemFactory()
        factory.connect("setup", self._setup_row)
        factory.connect("bind", self._bind_row)
        self.list = Gtk.ListView(model=self.selection, factory=factory)
        self.list.add_css_class("rich-list")
        self.list.update_property([Gtk.AccessibleProperty.LABEL], [_("The students")])
        scroller = Gtk.ScrolledWindow(hscrollbar_policy=Gtk.PolicyType.NEVER, hexpand=True)
        scroller.set_size_request(320, -1)
        scroller.set_child(self.list)
        self.files = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, margin_start=12)
        files_scroller = Gtk.ScrolledWindow(hscrollbar_policy=Gtk.PolicyType.NEVER, hexpand=True)
        files_scroller.set_child(self.files)
        pane = Gtk.Paned(orientation=Gtk.Orientation.HORIZONTAL, vexpand=True, position=420,
                         shrink_start_child=False, shrink_end_child=False)
        pane.set_start_child(scroller)
        pane.set_end_child(files_scroller)
        self.append(pane)
        # A give-back's outcome: under which name the file came back, or why not.
        self.given = Gtk.Label(xalign=0, wrap=True, selectable=True, visible=False)
        self.append(self.given)
        self.task_choice.connect("notify::selected", lambda *_a: self.task_changed())
        self.collect_choice.connect("notify::selected", lambda *_a: self.show_rows())
        self.selection.connect("notify::selected", lambda *_a: self.show_files())
        self._filling = False
        self._asked = 0  # the newest reading asked for: an older one's answer is dropped

    @staticmethod
    def _setup_row(_factory, item):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, margin_top=4, margin_bottom=4)
        title = Gtk.Label(xalign=0)
        title.add_css_class("heading")
        state = Gtk.Label(xalign=0)
        box.append(title)
        box.append(state)
        item.set_child(box)

    @staticmethod
    def _bind_row(_factory, item):
        row = item.get_item().row
        box = item.get_child()
        title, state = box.get_first_child(), box.get_last_child()
        title.set_text(row_title(row))
        state.set_text(STATES[row.state]())
        said = f"{row_title(row)}: {STATES[row.state]()}"
        box.update_property([Gtk.AccessibleProperty.LABEL], [said])
        # GTK 4.12 and later show the list item, not its child, to a screen reader.
        if hasattr(item, "set_accessible_label"):
            item.set_accessible_label(said)

    def stale(self):
        """A run has changed the record: read again now if shown, else when shown."""
        if self.get_mapped():
            self.refresh()

    def in_background(self, read, then):
        """read() in a thread of its own (the lesson record of a year is
        thousands of files: never on the main loop), then(its answer) back
        on the main loop, unless another reading was asked for meanwhile."""
        self._asked += 1
        asked = self._asked

        def answer(value):
            if asked == self._asked:
                then(value)
            return False

        def reading():
            value = read()
            GLib.idle_add(answer, value)
        threading.Thread(target=reading, daemon=True).start()

    def refresh(self):
        """The tasks and collects read again (a collect or hand-out since)."""
        folder, room = paths.collect_folder(), self.room_names()
        self.counts.set_text(_("Reading the collect folder..."))

        def read():
            lesson = record.Record(folder)
            tasks = list(reversed(lesson.tasks()))
            labels = lesson.collects_after(tasks[0]) if tasks else []
            return lesson, tasks, labels, lesson.rows(tasks[0], labels[0], room) if labels else []
        self.in_background(read, self.read)

    def read(self, answer):
        self.lesson, self.tasks, labels, rows = answer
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
        self._filling = True
        self.task_choice.set_selected(0)
        self._filling = False
        self.collects_shown(labels, rows)

    def room_names(self):
        return [tile.name for tile in self.window.room.tiles]

    def task_changed(self):
        if self._filling or not self.tasks:
            return
        task = self.tasks[self.task_choice.get_selected()]
        self.collects_shown(self.lesson.collects_after(task))

    def collects_shown(self, labels, rows=None):
        self.labels = labels
        self._filling = True
        self.collect_choice.set_model(Gtk.StringList.new([collect_name(label) for label in self.labels]))
        self.collect_choice.set_selected(0)
        self._filling = False
        self.show_rows(rows)

    def leave(self):
        """The page is left: a reading under way is not shown, and the list
        is emptied once the page shown instead is drawn (not in that frame:
        emptying a year's list costs as much as drawing the room)."""
        self._asked += 1
        GLib.idle_add(self._clear_if_left, priority=GLib.PRIORITY_LOW)

    def _clear_if_left(self):
        if not self.get_mapped():
            self.clear()
        return False

    def clear(self):
        """Nothing held while the page is not shown: no layout pays for it."""
        self.store.remove_all()
        self.show_files()

    def show_rows(self, rows=None):
        """The students of the task at the collect chosen: `rows` where read
        already, else read in the background."""
        if self._filling or not self.tasks:
            return
        self.clear()
        if not self.labels:
            self.counts.set_text(_("The work has not been collected since this task was handed out."))
            return
        task = self.tasks[self.task_choice.get_selected()]
        label = self.labels[self.collect_choice.get_selected()]
        if rows is None:
            lesson, room = self.lesson, self.room_names()
            self.counts.set_text(_("Reading the collect folder..."))
            self.in_background(lambda: lesson.rows(task, label, room), self.show_rows_read)
            self.shown = (task, label)
            return
        self.shown = (task, label)
        self.show_rows_read(rows)

    def show_rows_read(self, rows):
        tally = {state: sum(row.state == state for row in rows) for state in STATES}
        self.counts.set_text("; ".join(f"{STATES[state]()}: {count}" for state, count in tally.items()))
        self.selection.set_selected(Gtk.INVALID_LIST_POSITION)
        self.store.splice(0, 0, [Student(row) for row in rows])

    def show_files(self):
        while (child := self.files.get_first_child()) is not None:
            self.files.remove(child)
        chosen = self.selection.get_selected_item()
        if chosen is None:
            if self.store.get_n_items():
                self.files.append(Gtk.Label(label=_("Choose a student to see the files"), xalign=0))
            return
        row = chosen.row
        _task, label = self.shown
        heading = Gtk.Label(label=_("Files of {who}").format(who=row_title(row)), xalign=0)
        heading.add_css_class("title-4")
        self.files.append(heading)
        if not row.files:
            self.files.append(Gtk.Label(label=_("No files"), xalign=0))
        for path in row.files:
            line = Gtk.Box(spacing=6)
            line.append(Gtk.Label(label=path, xalign=0, hexpand=True, selectable=True))
            where = _("{file} ({student}, {computer})").format(file=path, student=row.student,
                                                               computer=row.computer)
            open_button = named_button(_("Open"), _("Open {what}").format(what=where))
            open_button.set_tooltip_text(_("Open the file read-only"))
            open_button.connect("clicked", lambda _b, p=path: self.open_file(label, row, p))
            line.append(open_button)
            compare = named_button(_("Compare"), _("Compare {what} between collects").format(what=where))
            compare.set_tooltip_text(_("The file at two collects side by side"))
            compare.connect("clicked", lambda _b, p=path: self.compare(label, row, p))
            line.append(compare)
            back = named_button(_("Give back to the student"),
                                _("Give {what} back to the student").format(what=where))
            back.set_tooltip_text(_("Put this collect's copy of the file back into the student's DOSWORK; "
                                    "a file of the student's of that name stays, the copy gets a free name"))
            back.connect("clicked", lambda _b, p=path: self.give_file_back(label, row, p))
            line.append(back)
            self.files.append(line)

    def open_file(self, label, row, path):
        where = self.lesson.picture(label, row.computer, row.student) / path
        title = _("{file}: {student}, {computer}, {collect}").format(
            file=path, student=row.student, computer=row.computer, collect=collect_name(label))
        FileWindow(self.window, where, title).present()

    def compare(self, label, row, path):
        labels = self.lesson.versions(row.computer, row.student, path) or [label]
        CompareWindow(self.window, self.lesson, row.computer, row.student, path, labels, label).present()

    def give_file_back(self, label, row, path):
        """The copy of this collect back on the student's computer, through
        the room page's run (its tile shows it too)."""
        what = _("{file} ({student}, {computer})").format(file=path, student=row.student, computer=row.computer)
        source = record.picture_file(self.lesson.picture(label, row.computer, row.student), path)
        if source is None:
            self.say_given(_("{what} is not given back: the collect of {when} holds no such file.").format(
                what=what, when=moment(label)))
            return

        def outcome(line):
            self.say_given(_("Giving {what} back to the student...").format(what=what) if line is None else line)
        self.window.room.give_back(row.computer, row.student, path, source, outcome)

    def say_given(self, text):
        self.given.set_text(text)
        self.given.set_visible(True)


def row_title(row):
    return _("{computer}: {student}").format(computer=row.computer, student=row.student or _("(students unknown)"))
