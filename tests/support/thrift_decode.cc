/*
 * Pipes the bytes through a Python script and returns what it prints; a script that fails or
 * cannot start gives an error with its error output.
 */
#include "tests/support/thrift_decode.h"

#include "tests/support/run_program.h"

namespace testsupport {

base::Result<std::string> DecodeThriftWithPython(std::string_view data, bool compact_message) {
  ProgramResult r = RunProgram({"/usr/bin/python3", TESTSUPPORT_SOURCE_DIR "/thrift_decode.py",
                                compact_message ? "compact" : "binary"},
                               std::string(data));
  if (r.status != 0) return base::Fail("thrift_decode.py: " + r.err);
  return r.out;
}

}  // namespace testsupport
