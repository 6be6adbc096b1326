// The turns that the tool's long C++ steps give the program's threads: a thread
// waiting for the interpreter gets it at the turns, and none while the turns
// are held off.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <chrono>

#include "trellic/utils/code.h"

namespace py = pybind11;

namespace {

// A program's thread: counts its loop turns until told to stop.
py::object start_counter() {
    py::dict ns;
    py::exec(R"(
import threading, time

class Counter:
    def __init__(self):
        self.turns = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        while not self.stop:
            self.turns += 1
            time.sleep(0.002)
)",
             ns);
    py::object counter = ns["Counter"]();
    {
        py::gil_scoped_release released;  // lets it start its loop
        while (true) {
            py::gil_scoped_acquire held;
            if (counter.attr("turns").cast<long>() > 0) break;
        }
    }
    return counter;
}

void stop(py::object counter) {
    counter.attr("stop") = true;
    counter.attr("thread").attr("join")();
}

// Keeps the interpreter for `ms` of C++ work, offering a turn every 50 µs; the
// other thread's loop turns meanwhile.
long turns_while_busy(py::object counter, int ms) {
    long before = counter.attr("turns").cast<long>();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        auto step = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < step) {
        }
        trellic::utils::let_other_threads_run();
    }
    return counter.attr("turns").cast<long>() - before;
}

}  // namespace

TEST(ThreadTurns, AWaitingThreadRunsAtTheTurnsAndNotWhileTheyAreHeldOff) {
    py::object counter = start_counter();
    // Turns offered as often as the waiting thread asks would never let it in.
    EXPECT_GE(turns_while_busy(counter, 400), 5);
    {
        trellic::utils::NoThreadTurns held_off;
        EXPECT_EQ(turns_while_busy(counter, 100), 0);
    }
    stop(counter);
}
