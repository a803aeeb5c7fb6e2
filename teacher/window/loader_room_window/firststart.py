"""The first start: no room file yet. The computers by name or address (and
port), the account to connect as; each computer's connection checked, with
the reason in words and the command that mends it; then the room file
written, as the example explains it."""
from gi.repository import Gtk

from . import paths, room
from .i18n import _


def check_text(outcome, address, port, user):
    """(the check's words, the command that mends it or None)."""
    if outcome == "ok":
        return _("connected"), None
    if outcome == "key_refused":
        command = room.copy_id_command(address, port, user)
        if not room.has_key():
            command = "ssh-keygen -t ed25519 && " + command
        return _("your key is not accepted: copy it with the command below"), command
    if outcome == "host_key":
        return (_("the computer's key has changed (check the computer, then remove its old entry with "
                  "the command below)"), room.forget_key_command(address, port))
    if outcome == "unknown_name":
        return _("the computer's name is not found (check the name, or write its address)"), None
    if outcome == "refused":
        return _("switched on, but the ssh server does not answer (the package openssh-server is "
                 "needed)"), None
    if outcome == "unreachable":
        return _("switched off or unreachable over the network"), None
    return _("the connection failed"), None


class ComputerRow(Gtk.Box):
    def __init__(self, page, number):
        super().__init__(orientation=Gtk.Orientation.VERTICAL, spacing=4,
                         accessible_role=Gtk.AccessibleRole.GROUP)
        self.update_property([Gtk.AccessibleProperty.LABEL], [_("Computer {n}").format(n=number)])
        line = Gtk.Box(spacing=6)
        self.address = Gtk.Entry(hexpand=True, placeholder_text=_("name or address, such as pc01"))
        self.address.update_property([Gtk.AccessibleProperty.LABEL],
                                     [_("Computer {n}: name or address").format(n=number)])
        self.port = Gtk.Entry(width_chars=6, max_width_chars=6, placeholder_text="22",
                              input_purpose=Gtk.InputPurpose.DIGITS)
        self.port.update_property([Gtk.AccessibleProperty.LABEL],
                                  [_("Computer {n}: ssh port").format(n=number)])
        self.port.set_tooltip_text(_("The ssh port: 22 unless written"))
        remove = Gtk.Button(icon_name="list-remove-symbolic")
        remove.update_property([Gtk.AccessibleProperty.LABEL],
                               [_("Remove computer {n}").format(n=number)])
        remove.set_tooltip_text(_("Remove this computer"))
        remove.connect("clicked", lambda _b: page.remove(self))
        line.append(self.address)
        line.append(self.port)
        line.append(remove)
        self.result = Gtk.Label(xalign=0, wrap=True, selectable=True, visible=False)
        self.command = Gtk.Label(xalign=0, wrap=True, selectable=True, visible=False)
        self.command.add_css_class("monospace")
        self.append(line)
        self.append(self.result)
        self.append(self.command)

    def entry(self):
        return room.Entry(self.address.get_text(), self.port.get_text())


class FirstStart(Gtk.ScrolledWindow):
    def __init__(self, window):
        super().__init__(hscrollbar_policy=Gtk.PolicyType.NEVER)
        self.window = window
        self.rows = []
        self.numbered = 0
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12, margin_top=24, margin_bottom=24,
                      margin_start=24, margin_end=24)
        clamp = Gtk.Box(halign=Gtk.Align.CENTER)
        clamp.set_size_request(560, -1)
        clamp.append(box)
        self.set_child(clamp)
        title = Gtk.Label(label=_("The room's computers"), xalign=0)
        title.add_css_class("title-2")
        box.append(title)
        box.append(Gtk.Label(xalign=0, wrap=True, max_width_chars=70, label=_(
            "There is no room file yet. Write the students' computers, one a line: the name or address "
            "by which ssh reaches each of them, and its ssh port when it is not 22. The room file is "
            "written to {file}.").format(file=paths.room_file())))
        self.list = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        box.append(self.list)
        add = Gtk.Button(label=_("Add a computer"), halign=Gtk.Align.START)
        add.set_tooltip_text(_("One more line for a computer"))
        add.connect("clicked", lambda _b: self.add())
        box.append(add)

        account = Gtk.Box(spacing=6)
        account_label = Gtk.Label(label=_("Account to connect as:"), xalign=0)
        self.user = Gtk.Entry(text="root", hexpand=True)
        account_label.set_mnemonic_widget(self.user)
        account.append(account_label)
        account.append(self.user)
        box.append(account)
        self.become = Gtk.CheckButton(label=_("The account uses sudo (not root)"))
        self.become.set_tooltip_text(_("Commands run through sudo; the window asks for its password "
                                       "when a run starts"))
        box.append(self.become)

        buttons = Gtk.Box(spacing=6)
        self.check_button = Gtk.Button(label=_("Check the connections"))
        self.check_button.set_tooltip_text(_("Connect to each computer over ssh and say what is wrong"))
        self.check_button.connect("clicked", lambda _b: self.check())
        self.write_button = Gtk.Button(label=_("Write the room file"))
        self.write_button.add_css_class("suggested-action")
        self.write_button.set_tooltip_text(_("Write these computers into the room file and open the room"))
        self.write_button.connect("clicked", lambda _b: self.write())
        buttons.append(self.check_button)
        buttons.append(self.write_button)
        box.append(buttons)
        self.problem = Gtk.Label(xalign=0, wrap=True, visible=False)
        self.problem.add_css_class("error")
        box.append(self.problem)
        self.add()

    def add(self):
        self.numbered += 1
        row = ComputerRow(self, self.numbered)
        self.rows.append(row)
        self.list.append(row)
        row.address.grab_focus()
        return row

    def remove(self, row):
        self.rows.remove(row)
        self.list.remove(row)

    def entries(self):
        """The computers written, or None with the problem said."""
        entries = [row.entry() for row in self.rows if row.address.get_text().strip() or row.port.get_text()]
        problems = {"bad_name": _("\"{address}\" is not a computer's name or address"),
                    "bad_port": _('"{port}" is not a port (1 to 65535)')}
        for entry in entries:
            problem = room.entry_problem(entry)
            if problem:
                self.say(problems.get(problem, _("a computer's line is empty")).format(
                    address=entry.address, port=entry.port))
                return None
        if not entries:
            self.say(_("Write at least one computer"))
            return None
        self.problem.set_visible(False)
        return entries

    def say(self, text):
        self.problem.set_text(text)
        self.problem.set_visible(True)

    def check(self):
        if self.entries() is None:
            return
        user = self.user.get_text().strip()
        for row in self.rows:
            entry = row.entry()
            if not entry.address.strip():
                continue
            address, port = entry.address.strip(), entry.port.strip() or "22"
            row.result.set_text(_("checking..."))
            row.result.set_visible(True)
            row.command.set_visible(False)
            try:
                process = room.start_check(address, port, user)
            except OSError:
                row.result.set_text(_("ssh is missing (it comes with the package openssh-client)"))
                continue

            def ended(status, _out, err, row=row, address=address, port=port):
                outcome = room.check_outcome(status, err.decode("utf-8", "replace"))
                text, command = check_text(outcome, address, port, user)
                row.result.set_text(f"{address}: {text}")
                for name in ("success", "error"):
                    row.result.remove_css_class(name)
                row.result.add_css_class("success" if outcome == "ok" else "error")
                if command:
                    row.command.set_text(command)
                    row.command.set_visible(True)
            room.read_whole(process, ended)

    def write(self):
        entries = self.entries()
        if entries is None:
            return
        try:
            example = (paths.playbooks() / "inventory.example").read_text(encoding="utf-8")
        except OSError:
            example = "[room]\n\n[room:vars]\nansible_user=root\n# ansible_become=true\n"
        text = room.room_text(example, entries, self.user.get_text().strip(), self.become.get_active())
        try:
            room.write_room(paths.room_file(), text)
        except OSError as error:
            self.say(_("The room file {file} cannot be written: {reason}").format(
                file=paths.room_file(), reason=error.strerror))
            return
        self.window.room_written()
