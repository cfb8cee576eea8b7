# Turns the injected part of js/shell-bridge.js (everything above the marker line) into a C++
# source that defines the script as a string.
file(READ "${INPUT}" content)
string(FIND "${content}" "// ---- module exports (not injected) ----" marker)
if(marker LESS 0)
  message(FATAL_ERROR "shell-bridge.js lacks its marker line")
endif()
string(SUBSTRING "${content}" 0 ${marker} injected)
file(WRITE "${OUTPUT}.tmp" "// Generated from js/shell-bridge.js.\n#include <string_view>\nnamespace vk::shell::detail {\nextern const std::string_view bridge_script = R\"vkbridge(${injected})vkbridge\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
