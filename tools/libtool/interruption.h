// Ctrl-C, Ctrl-Break or the console closing, turned into a request that a long
// command checks between steps, so that it can remove what it wrote and exit
// with a failure instead of being ended in the middle of its files.
//
//   InterruptionWatch watch;   // from here on the console's signals are caught
//   ... if (watch.Requested()) return Abandon();   // RAII removes the files
//   // when `watch` goes, a console that is closing may end the process
#pragma once

namespace libtool {

class InterruptionWatch {
public:
    InterruptionWatch();
    // Declared first in its scope, it goes last: what the scope wrote is gone
    // by then, and a handler that holds a closing console's end waits for it.
    ~InterruptionWatch();
    InterruptionWatch(const InterruptionWatch&) = delete;
    InterruptionWatch& operator=(const InterruptionWatch&) = delete;

    bool Requested() const;
};

}  // namespace libtool
