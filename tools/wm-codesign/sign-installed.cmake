# Install step: signs the staged helper app and VPN bundle with the product's identity. Set by
# the rule: WM_CODESIGN (the signer), WM_HELPER_APP and WM_OPENVPN_DIR (installed paths, the
# latter empty without the VPN process), WM_SIGN_BUNDLE (the bundle signing script), and the
# configured WM_CODESIGN_KEY, WM_CODESIGN_CERT, WM_CODESIGN_CHAIN, which the environment's
# variables of the same names replace (the chain there separated by colons).
foreach(name KEY CERT CHAIN)
  if(DEFINED ENV{WM_CODESIGN_${name}})
    set(WM_CODESIGN_${name} "$ENV{WM_CODESIGN_${name}}")
    if(name STREQUAL "CHAIN")
      string(REPLACE ":" ";" WM_CODESIGN_CHAIN "${WM_CODESIGN_CHAIN}")
    endif()
  endif()
endforeach()

if(NOT WM_CODESIGN_KEY OR NOT WM_CODESIGN_CERT)
  message(STATUS "No signing identity given (WM_CODESIGN_KEY and WM_CODESIGN_CERT): the helper app "
                 "is installed unsigned and the VPN bundle with the build's own signatures; the "
                 "installed helper daemon will refuse them")
  return()
endif()

set(signer "${WM_CODESIGN}" --key "${WM_CODESIGN_KEY}" --cert "${WM_CODESIGN_CERT}")
foreach(chain IN LISTS WM_CODESIGN_CHAIN)
  list(APPEND signer --chain "${chain}")
endforeach()

set(app "$ENV{DESTDIR}${WM_HELPER_APP}")
message(STATUS "Signing: ${app}")
execute_process(COMMAND ${signer} --identifier com.zarn.ozta.helper-app "${app}"
                COMMAND_ERROR_IS_FATAL ANY)
if(WM_OPENVPN_DIR)
  set(openvpn "$ENV{DESTDIR}${WM_OPENVPN_DIR}")
  message(STATUS "Signing: ${openvpn}")
  execute_process(COMMAND bash "${WM_SIGN_BUNDLE}" "${openvpn}" ${signer}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
