// The parts of one blob that several places in it hold, as the blob's own codec keeps them: a
// writer given a table writes each such part once and a reference to it (an extension item of
// `shared_part_ext_type` holding the part's index, a 32-bit big-endian number) at every other
// place; a reader given the table gives each reference the part it names. Blobs written
// without a table hold no reference, and a reader without one refuses a reference as it refuses
// any extension item.
//
// The table's content belongs to the codec of the values it holds (vm-value); the writer and the
// reader only carry it, so that nested codecs reach it through the writer or reader they are given.
#pragma once

#include <cstdint>

namespace trelvon::msgpack {

// The extension type of a reference to a shared part.
inline constexpr std::int8_t shared_part_ext_type = 1;

class SharedParts {
 public:
  virtual ~SharedParts() = default;
};

}  // namespace trelvon::msgpack
