#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this; no header is required to.
extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both hex digits are there; a shorter tail is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A file that cannot be opened reads as empty, which callers use as "nothing there". Reading to
// the end instead of asking for a size also suits /proc, whose files report a size of 0.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Runs argv[0] with this process's environment as changed by `env`: "NAME=value" sets or replaces
// a variable, and a bare "NAME" removes it. argv must hold at least one word. The search for
// argv[0] uses this process's PATH, not the one given in `env`.
Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr) {
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Drops each inherited variable that `env` mentions, so that a replaced one does not appear
    // twice in the child.
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& change) { return name(change) == name(entry); }))
      entries.push_back(entry);
  }
  for (const auto& change : env)
    if (change.find('=') != std::string::npos) entries.push_back(change);
  // These arrays point into the strings of argv and `entries`, so neither may change before the
  // spawn. Both end in a null pointer, as exec requires.
  std::vector<char*> args, envp;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The error number is the return value; errno is not what to look at here.
  const int failed = posix_spawnp(&pid_, args[0], actions, attr, args.data(), envp.data());
  if (failed != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  // A pidfd turns readable when the process ends, which lets Wait() use poll with a deadline,
  // something waitpid does not offer.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Spawned::~Spawned() {
  // A child that leads its own process group is signalled with the whole group, by way of the
  // negative pid; otherwise the signal goes to the child alone, since the group would be this
  // program's too.
  const pid_t target = getpgid(pid_) == pid_ ? -pid_ : pid_;
  // Asks first and forces second, with up to five seconds after each signal. A child that has
  // already ended is reaped by the zero wait and gets no signal.
  for (const int signal : {SIGTERM, SIGKILL}) {
    if (Wait(std::chrono::milliseconds(0))) break;
    kill(target, signal);
    Wait(std::chrono::seconds(5));
  }
  if (pidfd_ >= 0) close(pidfd_);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like, or nothing if the
// child is still running at the deadline. The status is kept because a child can be reaped once;
// later calls return the stored value and do not touch a pid that may belong to another process by
// then.
std::optional<int> Spawned::Wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  pollfd entry{pidfd_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
  int status = 0;
  // The child has ended by now, so this returns at once; the loop is for a signal arriving in
  // between.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return status_ = status;
}

namespace {

// Claims display `n` as an X server does: /tmp/.X<n>-lock, made whole under
// another name and linked into place, holds the pid of a live owner. A lock
// whose owner is gone is stale and taken over.
bool ClaimDisplay(int n, const fs::path& lock) {
  // mkstemp writes the chosen name over the X's, so the string must be modifiable and is used
  // again below.
  std::string made = "/tmp/.loader-test-lock-XXXXXX";
  const int fd = mkstemp(made.data());
  if (fd < 0) return false;
  char pid[16];
  // Ten columns and a newline make the 11 bytes written below: pid 1234 becomes six spaces, 1234
  // and the newline.
  std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd, pid, 11) == 11;
  // Readable by everyone, so that programs of other users can check the owner too.
  fchmod(fd, 0444);
  close(fd);
  bool claimed = false;
  // Two attempts are enough: the first may meet a stale lock and remove it, the second links into
  // the free place. If another program gets there in between, the loop ends with the number
  // unclaimed.
  for (int attempt = 0; written && !claimed && attempt < 2; ++attempt) {
    // link fails when the name exists, so of two programs claiming the number one wins, and a
    // reader finds the pid already complete.
    claimed = link(made.c_str(), lock.c_str()) == 0;
    if (claimed || errno != EEXIST) break;
    const std::string owner = ReadFile(lock);
    // An empty or unreadable lock gives 0 and counts as stale below.
    const long holder = owner.empty() ? 0 : std::strtol(owner.c_str(), nullptr, 10);
    // Signal 0 is not delivered, it just tests for the process. EPERM means a live owner under
    // another user, so ESRCH is the one error that marks the lock as stale.
    if (holder <= 0 || (kill(static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH))
      unlink(lock.c_str());  // stale
    else
      break;
  }
  // Removes the temporary name alone; a claimed lock lives on as the second link to the same file.
  unlink(made.c_str());
  // A server started without a lock (Xvfb -displayfd makes none) may hold it.
  if (claimed && fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
    // Gives the number back, since the lock just made would otherwise keep it taken until this
    // process ends.
    unlink(lock.c_str());
    return false;
  }
  return claimed;
}

}  // namespace

// Walks the numbers from 100 to 999 until a server runs, then publishes its display. A number
// claimed by someone else costs no try; five failed starts on claimed numbers end the search with
// an exception.
Xvfb::Xvfb() {
  // Far above the displays a desktop takes, so that none waits on a test's.
  // A server that fails for another reason fails on every number: a few do.
  for (int n = 100, tries = 0; n < 1000 && tries < 5 && !server_; ++n) {
    lock_ = "/tmp/.X" + std::to_string(n) + "-lock";
    if (!ClaimDisplay(n, lock_)) continue;
    ++tries;
    int ready[2];
    // Close-on-exec keeps both ends out of the server. Its copy on descriptor 3, made by dup2,
    // does not carry the flag and is the one -displayfd names.
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The lock is this program's: the server neither checks nor removes it.
    auto server = std::make_unique<Spawned>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-nolock", "-displayfd", "3",
                                 "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // With this process's write end closed, a server that dies gives end of file, and the read
    // below stops instead of running into its timeout.
    close(ready[1]);
    // It writes the number once it takes connections; it ends at once when
    // the display is taken after all.
    std::string number;
    // The 30 seconds apply to each byte, not to the whole number.
    pollfd entry{ready[0], POLLIN, 0};
    char c;
    while (poll(&entry, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    // A server that ended early leaves `number` empty, so it does not match and the next display
    // is tried.
    if (number == std::to_string(n)) {
      server_ = std::move(server);
      // Changes this process's environment, so XOpenDisplay(nullptr) and later children reach this
      // server without being told.
      setenv("DISPLAY", (":" + number).c_str(), 1);
    } else {
      // The server is stopped before the lock goes, so that nobody claims the number while it may
      // still be in use.
      server.reset();
      unlink(lock_.c_str());
    }
  }
  if (!server_) throw std::runtime_error("Xvfb did not start");
}

// Same order as after a failed start: server first, lock second.
Xvfb::~Xvfb() {
  server_.reset();
  unlink(lock_.c_str());
}

// Polls `ready` about every 10 ms until it holds or the deadline passes. The condition is tested
// before the clock, so a zero deadline still tests it once, and a last test follows the last
// sleep.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds deadline,
             Display* wake) {
  const auto end = Clock::now() + deadline;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    // poll skips a negative descriptor, so without a display this is a plain 10 ms sleep. With
    // one, arriving events cut the sleep short.
    pollfd entry{wake != nullptr ? ConnectionNumber(wake) : -1, POLLIN, 0};
    // Events read into Xlib's queue stay there for whoever waits for them.
    if (poll(&entry, 1, 10) == 1) XEventsQueued(wake, QueuedAfterReading);
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

// The error_code form keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Writes X geometry notation: a 640 by 480 rectangle at 10, 20 reads 640x480+10+20.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// ---- X client ----

XClient::XClient() : display_(XOpenDisplay(nullptr)) {
  // Windows come and go while we look at them: a lookup of one just gone
  // finds nothing rather than ending the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (display_ == nullptr) throw std::runtime_error("cannot open the test display");
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  // Wakes a wait on the pointer's picture (busy or idle) when it changes.
  XFixesSelectCursorInput(display_, DefaultRootWindow(display_), XFixesDisplayCursorNotifyMask);
}

XClient::~XClient() { XCloseDisplay(display_); }

// False asks the server to create a name it does not know yet, so a property nobody has set can
// still be looked up.
Atom XClient::atom(const char* name) { return XInternAtom(display_, name, False); }

// Lists viewable children of the root in stacking order, bottom first, so searches built on it
// return the lowest match. A window destroyed after the query fails the attribute call and is left
// out.
std::vector<Window> XClient::MappedTopLevels() {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
  std::vector<Window> mapped;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes) &&
        attributes.map_state == IsViewable)
      mapped.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return mapped;
}

// Tells three cases apart: no property gives nothing, one item gives the pid, and a property
// without a usable item gives -1. The last still has a value, so ClientOf() accepts such a window,
// but it matches no real pid.
std::optional<long> XClient::Pid(Window window) {
  Atom type;
  int format;
  unsigned long items, left;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                         &format, &items, &left, &data) != Success ||
      data == nullptr)
    return std::nullopt;
  // Xlib delivers 32-bit property items as long, whatever the size of long.
  const long owner = items == 1 ? *reinterpret_cast<long*>(data) : -1;
  XFree(data);
  return owner;
}

// Goes down depth first and returns the first window that carries a pid, or 0. Without a window
// manager that is usually `top` itself.
Window XClient::ClientOf(Window top) {
  if (Pid(top)) return top;
  // Under a window manager the client sits somewhere inside its frame.
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, top, &root, &parent, &children, &count)) return 0;
  Window client = 0;
  for (unsigned i = 0; i < count && client == 0; ++i) client = ClientOf(children[i]);
  if (children != nullptr) XFree(children);
  return client;
}

// The reverse of ClientOf(): climbs until the parent is the root. An unmanaged top-level window is
// its own frame; a window that vanishes on the way gives 0.
Window XClient::FrameOf(Window window) {
  const Window root_window = DefaultRootWindow(display_);
  for (;;) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root_window) return window;
    window = parent;
  }
}

// `transient` chooses between the process's windows that name an owner, such as a report box
// (true), and those that do not, such as the main window (false).
Window XClient::FindWindow(pid_t pid, bool transient) {
  for (const Window top : MappedTopLevels()) {
    const Window window = ClientOf(top);
    if (window != 0 && Pid(window) == pid && TransientFor(window).has_value() == transient)
      return window;
  }
  return 0;
}

// Returns 0 if the deadline passes. Root window events on display_ wake the wait, so a newly
// mapped window is noticed before the 10 ms are over.
Window XClient::WaitForWindow(pid_t pid, bool transient, std::chrono::milliseconds deadline) {
  Window window = 0;
  WaitFor([&] { return (window = FindWindow(pid, transient)) != 0; }, deadline, display_);
  return window;
}

// Reads the name of the top-level window itself and, unlike FindWindow(), does not look inside a
// frame.
Window XClient::FindTitled(const std::string& prefix) {
  for (const Window window : MappedTopLevels()) {
    char* name = nullptr;
    if (!XFetchName(display_, window, &name) || name == nullptr) continue;
    const bool match = std::string(name).starts_with(prefix);
    XFree(name);
    if (match) return window;
  }
  return 0;
}

Rect XClient::Geometry(Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  int x, y;
  Window child;
  // The x and y among the attributes are relative to the parent, which may be a frame, so the
  // window's own corner is translated to root coordinates instead.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

// Empty when the property is missing or not UTF8_STRING. The limit of 1024 counts 32-bit units, so
// up to 4096 bytes are read, and `items` counts bytes.
std::string XClient::Title(Window window) {
  Atom type;
  int format;
  unsigned long items, left;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display_, window, atom("_NET_WM_NAME"), 0, 1024, False,
                         atom("UTF8_STRING"), &type, &format, &items, &left, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return title;
}

std::optional<Window> XClient::TransientFor(Window window) {
  Window owner = 0;
  if (XGetTransientForHint(display_, window, &owner) && owner != 0) return owner;
  return std::nullopt;
}

// True when the images, each with its two size items, account for the full property. A 16x16 and a
// 32x32 icon take 258 + 1026 = 1284 items; a length of 1285 means something was left over.
bool IconProperty::Whole() const {
  std::size_t used = 0;
  for (const IconImage& image : images) used += image.size();
  return used == length;
}

// Splits the property into images laid out as width, height, then width * height pixels. `length`
// keeps the item count as received, so Whole() can tell when parsing stopped early.
IconProperty XClient::Icon(Window window) {
  Atom type;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom("_NET_WM_ICON"), 0, 1 << 24, False, XA_CARDINAL,
                         &type, &format, &items, &left, &data) != Success ||
      data == nullptr)
    return {};
  // Xlib hands each 32-bit item back in a long, sign extended.
  const long* values = reinterpret_cast<long*>(data);
  IconProperty icon{.length = items};
  // `items - i` is unsigned and cannot wrap, because an image is accepted only if it fits into
  // what is left.
  for (std::size_t i = 0; items - i >= 2;) {
    // The cast drops the sign extension: a pixel 0xff000000 arrives as 0xffffffffff000000 in a
    // 64-bit long and is cut back to its 32 bits.
    const auto width = static_cast<std::uint32_t>(values[i]);
    const auto height = static_cast<std::uint32_t>(values[i + 1]);
    // Multiplied as size_t, since two large 32-bit sides would overflow in 32 bits and could make
    // a broken image seem to fit.
    const std::size_t length = 2 + std::size_t{width} * height;
    if (items - i < length) break;
    IconImage& image = icon.images.emplace_back();
    for (std::size_t k = i; k < i + length; ++k)
      image.push_back(static_cast<std::uint32_t>(values[k]));
    i += length;
  }
  XFree(data);
  return icon;
}

// Gives the widths in ascending order, with -1 in front for each thing wrong, so one comparison
// checks sizes and form together. Icons of 32x32 and 16x16 give {16, 32}; a single 48x32 gives
// {-1, 48}.
std::vector<int> XClient::IconSizes(Window window) {
  const IconProperty icon = Icon(window);
  std::vector<int> sizes;
  if (!icon.Whole()) sizes.push_back(-1);
  for (const IconImage& image : icon.images) {
    if (image[0] != image[1]) sizes.push_back(-1);
    sizes.push_back(static_cast<int>(image[0]));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Text for failure messages. It includes unmapped windows, which MappedTopLevels() leaves out,
// because a window that was created but not shown is a useful clue.
std::string XClient::DescribeTopLevels() {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
  std::ostringstream out;
  out << count << " top-level windows:";
  for (unsigned i = 0; i < count; ++i) {
    // Zeroed, so a window that has just gone is printed as 0x0 and not with leftover values.
    XWindowAttributes a{};
    XGetWindowAttributes(display_, children[i], &a);
    const Window client = ClientOf(children[i]);
    out << "\n  0x" << std::hex << children[i] << std::dec << " " << a.width << "x" << a.height
        << "+" << a.x << "+" << a.y << (a.map_state == IsViewable ? " viewable" : " unmapped");
    if (client != 0)
      out << ", client 0x" << std::hex << client << std::dec << " of pid "
          << Pid(client).value_or(-1);
  }
  if (children != nullptr) XFree(children);
  return out.str();
}

// Returns width, height and pixels as one vector meant for comparing with ==. The size comes first
// so that equal pixels in another shape differ; the pointer's position is left out, so moving it
// does not alter the result.
std::vector<unsigned long> XClient::CursorImage() {
  XFixesCursorImage* image = XFixesGetCursorImage(display_);
  if (image == nullptr) return {};
  std::vector<unsigned long> picture{image->width, image->height};
  picture.insert(picture.end(), image->pixels,
                 image->pixels + std::size_t{image->width} * image->height);
  XFree(image);
  return picture;
}

// x and y count from the window's corner. Screen -1 stands for the screen the pointer is on.
void XClient::MovePointer(Window window, int x, int y) {
  const Rect at = window == DefaultRootWindow(display_) ? Rect{} : Geometry(window);
  XTestFakeMotionEvent(display_, -1, at.x + x, at.y + y, CurrentTime);
  XFlush(display_);
}

void XClient::Click(Window window, int x, int y) {
  Press(window, x, y);
  Release();
}

// Moves and presses in one go; the server handles requests of a connection in order, so the button
// goes down at the new place. It stays down until Release(), which lets a test look at the held
// state.
void XClient::Press(Window window, int x, int y) {
  const Rect at = Geometry(window);
  XTestFakeMotionEvent(display_, -1, at.x + x, at.y + y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XFlush(display_);
}

void XClient::Release() {
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
}

// `area` is relative to the window. Halves round down: x 10 and width 75 click at 10 + 37 = 47.
void XClient::ClickCentre(Window window, const Rect& area) {
  Click(window, area.x + area.width / 2, area.y + area.height / 2);
}

void XClient::Key(Window window, const char* keysym_name) {
  // Faked keys go to the window that has the focus, and without a window manager nobody else would
  // set it. X refuses the focus to a window that is not viewable, so the window must be showing.
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  // Presses the bare key without modifiers, so a keysym that needs Shift comes out as its
  // unshifted one.
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XFlush(display_);
}

// Returns once the request is sent; a caller that needs the new size has to wait for it.
void XClient::Resize(Window window, int width, int height) {
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display_);
}

// Sends a WM_PROTOCOLS message as a window manager would. The second item is the timestamp for a
// close request and the serial for a ping; the third is the window, which _NET_WM_PING expects.
void XClient::SendProtocol(Window window, const char* protocol, long serial) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(protocol));
  event.xclient.data.l[1] = serial;
  event.xclient.data.l[2] = static_cast<long>(window);
  // With an empty event mask, the event goes to the client that created the window, whatever that
  // client has selected.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

void XClient::RequestClose(Window window) { SendProtocol(window, "WM_DELETE_WINDOW", CurrentTime); }

// Takes events off the queue until one matches. Those that do not match are dropped, so a later
// wait cannot find them.
bool XClient::WaitForEvent(const std::function<bool(const XEvent&)>& match,
                           std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    // The queue is emptied before polling: Xlib may have read events already, and for those the
    // connection would not become readable. XPending also flushes requests still waiting to go
    // out.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (match(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{ConnectionNumber(display_), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left.count()));
  }
}

// Relies on the constructor's selection of substructure events on the root. A map event still
// queued from before the call satisfies it as well, since WaitFor() leaves events in place.
bool XClient::WaitForMap(std::chrono::milliseconds deadline) {
  const Window root = DefaultRootWindow(display_);
  return WaitForEvent(
      [&](const XEvent& event) { return event.type == MapNotify && event.xmap.event == root; },
      deadline);
}

// The client answers by sending the same message to the root window, where this connection's event
// selection receives it. An answer shows that its event loop is turning.
bool XClient::Ping(Window window, std::chrono::milliseconds deadline) {
  // A new serial for each ping, so a late answer to an earlier one is not taken for this one.
  const long serial = ++ping_serial_;
  SendProtocol(window, "_NET_WM_PING", serial);
  const Window root = DefaultRootWindow(display_);
  return WaitForEvent(
      [&](const XEvent& reply) {
        return reply.type == ClientMessage && reply.xclient.window == root &&
               reply.xclient.data.l[1] == serial;
      },
      deadline);
}

// Collects stdout and stderr together, without trailing newlines, and the raw wait status. A
// program that cannot be started does not throw: the error text becomes the output.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  std::unique_ptr<Spawned> process;
  try {
    process = std::make_unique<Spawned>(argv, std::vector<std::string>{}, &actions);
  } catch (const std::runtime_error& e) {
    result.output = e.what();
  }
  posix_spawn_file_actions_destroy(&actions);
  // Without this the read loop would not see end of file, as this process would itself still hold
  // a write end.
  close(output[1]);
  char buffer[4096];
  // Output is drained before the wait: a child with more output than the pipe holds would block on
  // writing and not end.
  for (ssize_t n; process && (n = read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(output[0]);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  if (process) result.status = process->Wait().value_or(-1);
  return result;
}

// Lists the direct children of `parent`, zombies included, with the state letter from /proc.
// Entries without a readable stat line, such as a process that has just ended, are skipped.
std::vector<ChildProcess> ChildrenOf(pid_t parent) {
  std::vector<ChildProcess> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in brackets may itself contain spaces and brackets, hence the last ')': in "42 (a)
    // b) S 7" the name is "a) b", the state S and the parent 7.
    const auto open = line.find('('), close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == parent) {
      children.push_back(
          {std::stoi(line.substr(0, open)), line.substr(open + 1, close - open - 1), state});
    }
  }
  return children;
}

// ---- stand-in emulator ----

FakeEmulator::FakeEmulator(const fs::path& root, bool hold)
    : bin_(root / "emulator-bin"), records_(root / "records") {
  // `root` should be fresh: copy_file throws if the program is already there. The gate exists only
  // with `hold`, and without it each run ends by itself.
  fs::create_directories(bin_);
  fs::create_directories(records_);
  fs::copy_file(FAKE_DOSBOX_BIN, Program());
  if (hold && mkfifo((records_ / "gate").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
}

FakeEmulator::~FakeEmulator() {
  // Lets any run still waiting go, so none outlives the test.
  const int gate = open((records_ / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (gate >= 0) {
    // Each waiting run reads one byte, so this releases up to 16 of them.
    const char bytes[16] = {};
    [[maybe_unused]] const auto written = write(gate, bytes, sizeof bytes);
    close(gate);
  }
}

std::optional<Record> FakeEmulator::Run(int n) const {
  std::ifstream in(records_ / ("run-" + std::to_string(n)));
  if (!in) return std::nullopt;
  Record record;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so values may contain more: "argv=a=b" gives the argument a=b.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "argv") record.argv.push_back(Unescape(value));
    if (key == "cwd") record.cwd = Unescape(value);
    if (key == "fds") record.fds = value;
    if (key == "sigblk") record.sigblk = value;
    if (key == "sigign") record.sigign = value;
    if (key == "started_ns") record.started_ns = std::stoll(value);
    if (key == "pid") record.pid = std::stoi(value);
  }
  return record;
}

Record FakeEmulator::WaitForRun(int n) const {
  std::optional<Record> record;
  if (!WaitFor([&] { return (record = Run(n)).has_value(); }))
    throw std::runtime_error("the emulator was not started (run " + std::to_string(n) + ")");
  return *record;
}

// Counts upwards from run-1 and stops at the first gap; records still named .partial do not count.
int FakeEmulator::RunCount() const {
  int n = 0;
  while (fs::exists(records_ / ("run-" + std::to_string(n + 1)))) ++n;
  return n;
}

// Lets one waiting run go, since one byte is consumed by one reader.
void FakeEmulator::Release() {
  if (!fs::exists(records_ / "gate")) return;  // runs do not wait
  int gate = -1;
  WaitFor([&] {
    // Fails until a run has the gate open, so it is retried up to the deadline. A byte can
    // therefore not be written with no run there to read it.
    gate = open((records_ / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return gate >= 0;
  });
  if (gate < 0) throw std::runtime_error("no emulator run to release");
  const char byte = 0;
  [[maybe_unused]] const auto written = write(gate, &byte, 1);
  close(gate);
}

void FakeEmulator::SetEnding(Ending ending) {
  const fs::path mode = records_ / "mode";
  switch (ending) {
    case Ending::kNormal:
      // Removing a file that is not there is no error, so this may be called at any time.
      fs::remove(mode);
      return;
    case Ending::kSignal:
      std::ofstream(mode) << "signal";
      return;
    case Ending::kGrandchild:
      std::ofstream(mode) << "grandchild";
      return;
  }
}

// ---- the loader ----

Loader::Loader(const Options& options)
    : out_(options.install_dir.parent_path() / "stdout.txt"),
      err_(options.install_dir.parent_path() / "stderr.txt") {
  // The program runs in place unless a copy is asked for. Overwriting allows a second start from
  // the same install directory.
  fs::path exe = options.binary;
  if (options.copy_binary) {
    fs::create_directories(options.install_dir);
    exe = options.install_dir / "loader";
    fs::copy_file(options.binary, exe, fs::copy_options::overwrite_existing);
  }
  // The bare "PATH" makes Spawned remove the variable, which is different from setting it to an
  // empty value.
  std::vector<std::string> env{options.path_env ? "PATH=" + *options.path_env : "PATH",
                               "FAKE_DOSBOX_DIR=" + options.records};
  if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);

  // Started the way a careless parent might: a stray descriptor open, a
  // signal blocked and one ignored. None of it may reach the emulator.
  int stray[2];
  if (pipe(stray) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, stray[0], 7);
  // File actions run in the order they were added, so the output files above are opened before the
  // directory changes. A relative program path, however, is looked up after it.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t blocked, defaults;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // Every signal but SIGHUP is reset to its default in the child, so what the test runner ignores
  // does not leak into the result.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &blocked);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // SIGHUP stays as this process has it, so make that ignored for the child.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, whereas a handler would be reset. The setting is
  // process-wide, so it is put back right after the spawn.
  sigaction(SIGHUP, &ignore, &previous);
  // With a wrapper, that is the program started, and it gets the loader's path as its last
  // argument.
  std::vector<std::string> command = options.wrapper;
  command.push_back(exe.string());
  // The exception is held back so that the signal setting is restored and the descriptors are
  // closed first; the empty process_ is reported at the end.
  try {
    process_ = std::make_unique<Spawned>(command, env, &actions, &attr);
  } catch (const std::runtime_error&) {
  }
  sigaction(SIGHUP, &previous, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(stray[0]);
  close(stray[1]);
  if (!process_) throw std::runtime_error("cannot start the loader");
}

// Can be read while the loader runs and then gives what it has written so far.
std::string Loader::Stdout() const { return ReadFile(out_); }
std::string Loader::Stderr() const { return ReadFile(err_); }

namespace {

// Later steps override earlier ones: `place` supplies a binary to be run where it lies, and
// `adjust` comes last, so a test can change any of the fields set before.
Loader::Options LoaderOptions(const SessionOptions& options, const fs::path& tmp,
                              const FakeEmulator& emulator, const fs::path& install_dir) {
  Loader::Options started{.install_dir = install_dir,
                          .path_env = emulator.BinDir(),
                          .records = emulator.RecordDir(),
                          .binary = options.binary};
  if (options.place) {
    started.binary = options.place(tmp).string();
    started.copy_binary = false;
  }
  if (options.adjust) options.adjust(tmp, started);
  return started;
}

}  // namespace

Session::Session(const SessionOptions& options)
    : emulator(tmp.path(), options.hold),
      install_dir(tmp.path() / options.install_name),
      loader(LoaderOptions(options, tmp.path(), emulator, install_dir)),
      window(x.WaitForWindow(loader.pid(), false, options.startup)) {
  // The members are already built, so the loader is running and the wait for its main window has
  // timed out. What follows gathers evidence for the message.
  if (window == 0) {
    // Ended, or where it waits: what tells a crash from a hang.
    const std::optional<int> status = loader.WaitExit(std::chrono::milliseconds(0));
    const std::string proc = "/proc/" + std::to_string(loader.pid());
    // Its DISPLAY against this program's: which server it went to.
    const std::string env = std::string(1, '\0') + ReadFile(proc + "/environ");
    // The NUL put in front lets the search match a whole variable name, even in the first entry,
    // and not the end of a longer name. The length 9 is given because a C string starting with NUL
    // would count as empty.
    const auto at = env.find(std::string("\0DISPLAY=", 9));
    const std::string display =
        at == std::string::npos ? "unset" : env.substr(at + 9, env.find('\0', at + 1) - at - 9);
    // Described while it lives: its own windows, mapped or not, are there.
    throw std::runtime_error("the loader showed no window (" +
                             (status ? "ended, wait status " + std::to_string(*status)
                                     : "running, waiting in " + ReadFile(proc + "/wchan") + ", " +
                                           ReadFile(proc + "/syscall") + ", DISPLAY " + display +
                                           " against " + std::getenv("DISPLAY")) +
                             "); " + x.DescribeTopLevels() + "\n" + loader.Stderr());
  }
  // A mapped window may belong to a program that is still starting; the answer shows that it
  // handles events.
  if (!x.Ping(window)) throw std::runtime_error("the loader does not answer");
  // Puts the pointer inside the window before the idle picture is taken. WaitUntilIdle() uses the
  // same spot, so the two pictures can be compared.
  x.MovePointer(window, 4, 4);
  if (!WaitFor([&] { return !(idle_cursor = x.CursorImage()).empty(); }, kDeadline, x.display()))
    throw std::runtime_error("no cursor to be seen");
}

// Idle means that the cursor looks as it did at the start and the window answers a ping. The
// pointer is moved back first, as a test may have left it elsewhere. Each of the two waits has the
// full deadline to itself.
bool Session::WaitUntilIdle(std::chrono::milliseconds deadline) {
  x.MovePointer(window, 4, 4);
  return WaitFor([&] { return x.CursorImage() == idle_cursor; }, deadline, x.display()) &&
         x.Ping(window, deadline);
}

// Returns the loader's transient window once it answers, or 0 if none appears or it stays silent.
Window Session::WaitForReport(std::chrono::milliseconds deadline) {
  const Window box = x.WaitForWindow(loader.pid(), true, deadline);
  return box != 0 && x.Ping(box, deadline) ? box : 0;
}

// Presses Return in the box, then requires both that no transient window of the loader remains and
// that the main window is idle again.
bool Session::PressOk(Window box, std::chrono::milliseconds deadline) {
  x.Key(box, "Return");
  return WaitFor([&] { return x.FindWindow(loader.pid(), true) == 0; }, deadline, x.display()) &&
         WaitUntilIdle(deadline);
}

void Session::FinishRun(int n) {
  const Record record = emulator.WaitForRun(n);
  emulator.Release();
  // A process that has ended keeps its /proc entry until its parent reaps it, so the entry's
  // disappearance proves the reaping and not just the exit.
  const fs::path proc = "/proc/" + std::to_string(record.pid);
  if (!WaitFor([&] { return !fs::exists(proc); }))
    throw std::runtime_error("the loader did not reap the emulator");
  if (!WaitUntilIdle()) throw std::runtime_error("the loader is not idle after the wait");
}

// Writes the settings to a file of its own, starts xsettingsd on it and returns once they are
// visible to clients. DISPLAY must already name the server.
SettingsDaemon::SettingsDaemon(const std::string& settings) {
  std::string pattern = (fs::temp_directory_path() / "loader-xsettings-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  config_ = pattern;
  // A short write counts as a failure, so the daemon is not started on half a configuration.
  const bool written = write(fd, settings.data(), settings.size()) ==
                       static_cast<ssize_t>(settings.size());
  close(fd);
  if (!written) throw std::runtime_error("cannot write " + config_.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  daemon_ = std::make_unique<Spawned>(std::vector<std::string>{"xsettingsd", "-c", config_},
                                      std::vector<std::string>{}, &actions);
  posix_spawn_file_actions_destroy(&actions);

  // Ready once the manager owns the screen's selection and its window holds
  // the settings; a daemon that failed ends instead.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("no display for the settings daemon");
  const Atom selection = XInternAtom(display, "_XSETTINGS_S0", False);
  const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  // Both conditions are needed: the selection may have an owner before the settings property has
  // been stored on its window.
  const bool ready = WaitFor([&] {
    const Window owner = XGetSelectionOwner(display, selection);
    if (owner == None) return false;
    int count = 0;
    Atom* names = XListProperties(display, owner, &count);
    const bool found = names != nullptr && std::find(names, names + count, property) != names + count;
    if (names != nullptr) XFree(names);
    return found;
  });
  XCloseDisplay(display);
  if (!ready) throw std::runtime_error("xsettingsd did not announce its settings");
}

SettingsDaemon::~SettingsDaemon() {
  // The daemon is stopped first, so its configuration does not vanish while it is running.
  daemon_.reset();
  std::error_code ignored;
  fs::remove(config_, ignored);
}

}  // namespace e2e
