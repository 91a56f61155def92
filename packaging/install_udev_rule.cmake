# Run by `cmake --install` (and by CPack): installs the udev rule KV318_UDEV_RULE where udev reads
# it whatever the prefix: /usr/lib/udev/rules.d under the prefix /usr (where a distribution's
# packages put theirs), /etc/udev/rules.d under any other (/usr/local, /opt/..., a home folder),
# since udev reads no rules below those. DESTDIR is honoured by file(INSTALL) itself.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(_kv318_rules_dir "/usr/lib/udev/rules.d")
else()
  set(_kv318_rules_dir "/etc/udev/rules.d")
endif()

# Into the running system by someone who may not write there (an installation of one's own under
# ~/.local): the rest is installed, and this says how to add the rule.
if("$ENV{DESTDIR}" STREQUAL "")
  set(_kv318_probe "${_kv318_rules_dir}")
  while(NOT EXISTS "${_kv318_probe}")
    get_filename_component(_kv318_probe "${_kv318_probe}" DIRECTORY)
  endwhile()
  execute_process(COMMAND test -w "${_kv318_probe}" RESULT_VARIABLE _kv318_not_writable)
  if(_kv318_not_writable)
    message(WARNING "The udev rule is not installed: ${_kv318_rules_dir} is not writable here. "
                    "As root: cp ${KV318_UDEV_RULE} ${_kv318_rules_dir}/ && "
                    "udevadm control --reload && udevadm trigger --subsystem-match=hidraw")
    return()
  endif()
endif()

file(INSTALL DESTINATION "${_kv318_rules_dir}" TYPE FILE FILES "${KV318_UDEV_RULE}")
