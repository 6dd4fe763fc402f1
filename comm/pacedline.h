// One command line written to a transport as a whole: on a serial port one byte at a time with a
// 1 ms pause after each byte (the devices read their port slowly), on any other transport in one
// write. The transport's write lock is held for the whole line, so a line written from another
// thread (an urgent STOP or ESC) goes out before or after it, never inside it.
#pragma once
#include <string_view>

namespace vt {

class TCommModule;

// Writes line (with its line end) to port; answers whether every byte was written. The paced
// write stops at the first byte that was not written.
bool WritePacedLine(TCommModule& port, std::string_view line);

}  // namespace vt
