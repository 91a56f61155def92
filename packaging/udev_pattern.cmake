# The manufacturer string as a udev match pattern that matches it and nothing else. udev matches
# with shell globs, so '*', '?' and '[' would act as wildcards: each goes inside brackets, where it
# stands for itself. '|' separates alternatives and cannot be escaped, and '"' and '\' would
# change how the rule is read: a name with one of those, or with a control character, is refused.
function(kv318_udev_pattern out name)
  if(name STREQUAL "")
    message(FATAL_ERROR "KV318_VENDOR_NAME is empty: the udev rule would match any device")
  endif()
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  string(REGEX MATCH "[\"|\\${first_control}-${last_control}${delete}]" unsafe "${name}")
  if(NOT unsafe STREQUAL "")
    message(FATAL_ERROR
      "KV318_VENDOR_NAME \"${name}\" holds a character a udev rule cannot match literally "
      "(\", \\, | or a control character)")
  endif()
  string(REPLACE "[" "[[]" pattern "${name}")
  string(REPLACE "*" "[*]" pattern "${pattern}")
  string(REPLACE "?" "[?]" pattern "${pattern}")
  set(${out} "${pattern}" PARENT_SCOPE)
endfunction()
