"""What bench/window-start measures, from inside the window (loaded only
when LOADER_ROOM_WINDOW_MEASURE names a file): the first frame drawn, the
room's tiles drawn, the work page's time (to its rows drawn), the way back
to the room page (to it drawn), and the longest stall of the main loop
during a collect; one JSON line each, then the window closes."""
import json
import time

from gi.repository import GLib

TICK_MS = 5


class Measure:
    def __init__(self, window, path):
        self.window = window
        self.out = open(path, "a", buffering=1)
        self.ticks = None
        window.connect("realize", lambda w: self.after_paint(lambda: self.say(painted=time.time())))
        room = window.room
        fill = room.fill

        def filled(computers):
            fill(computers)
            self.after_paint(lambda: (self.say(room=time.time()), GLib.timeout_add(300, self.work)))
        room.fill = filled

    def say(self, **figure):
        self.out.write(json.dumps(figure) + "\n")

    def after_paint(self, then):
        clock = self.window.get_frame_clock()
        handler = []

        def painted(_clock):
            clock.disconnect(handler[0])
            then()
        handler.append(clock.connect("after-paint", painted))
        self.window.queue_draw()

    def work(self):
        start = time.monotonic()
        self.window.show_page("work")  # the page reads the record as it is shown, in the background
        store, handler = self.window.work.store, []

        def filled(_store, _position, _removed, added):
            if added:
                store.disconnect(handler[0])
                self.after_paint(lambda: (self.say(work=time.monotonic() - start),
                                          GLib.timeout_add(300, self.collect)))
        handler.append(store.connect("items-changed", filled))
        return False

    def collect(self):
        # Back to the room, and once it is drawn, the collect: the teacher
        # clicks on a room in sight; going back is a figure of its own.
        start = time.monotonic()
        self.window.show_page("room")
        self.after_paint(lambda: (self.say(room_again=time.monotonic() - start),
                                  GLib.timeout_add(100, self.start_collect)))
        return False

    def start_collect(self):
        room = self.window.room
        ended = room.ended

        def collected(status, stopped):
            ended(status, stopped)
            # The tiles' last words drawn, then the figure.
            self.after_paint(self.done)
        room.ended = collected
        self.longest, self.last = 0.0, time.monotonic()
        # The main thread's own time between two ticks: the stall an idle
        # machine would see, whatever else keeps the processors busy.
        self.longest_cpu, self.last_cpu = 0.0, time.thread_time()
        self.ticks = GLib.timeout_add(TICK_MS, self.tick)
        room.collect_button.emit("clicked")
        return False

    def tick(self):
        now = time.monotonic()
        self.longest = max(self.longest, now - self.last - TICK_MS / 1000)
        self.last = now
        cpu = time.thread_time()
        self.longest_cpu = max(self.longest_cpu, cpu - self.last_cpu)
        self.last_cpu = cpu
        return True

    def done(self):
        GLib.source_remove(self.ticks)
        self.say(stall=self.longest, stall_cpu=self.longest_cpu, summary=self.window.room.summary.get_text())
        self.window.get_application().quit()
