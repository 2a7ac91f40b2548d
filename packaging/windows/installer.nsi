; Windows installer of Corvane Print Bridge, built with NSIS (makensis):
;   makensis -DPAYLOAD=path\to\corvane-print-bridge.exe -DRENDERER=path\to\pdftoppm.exe
;            -DTHIRD_PARTY=path\to\third-party -DVERSION=0.1.0 -DOUTFILE=out.exe installer.nsi
; The document renderer, pdftoppm.exe, goes beside the agent, which looks for it there; the licence
; texts and Debian source packages of what it is built from (scripts/windows-deps.sh gathers them)
; go to the third-party folder.
; Per user, without administrator rights: the agent goes to the user's programs folder, starts at
; log-on from the user's Run key and gets a Start-menu entry. Silent for IT deployment:
;   corvane-print-bridge-setup.exe /S [/D=C:\other\folder]      (the folder last, unquoted)
;   "%LOCALAPPDATA%\Programs\Corvane Print Bridge\uninstall.exe" /S
; A silent uninstall keeps the user's data folder (%APPDATA%\Corvane: pairing and certificate);
; an interactive one asks.

; 64-bit like the agent; a 32-bit installer would also need 32-bit Windows support (WoW64) to run.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef PAYLOAD
  !error "-DPAYLOAD=<the agent's executable> is required"
!endif
!ifndef RENDERER
  !error "-DRENDERER=<pdftoppm.exe, the document renderer> is required"
!endif
!ifndef THIRD_PARTY
  !error "-DTHIRD_PARTY=<the folder of the renderer's licence texts and source packages> is required"
!endif
!ifndef VERSION
  !define VERSION "0.1.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "corvane-print-bridge-${VERSION}-setup.exe"
!endif

!define PRODUCT "Corvane Print Bridge"
!define EXE "corvane-print-bridge.exe"
!define RENDERER_EXE "pdftoppm.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvanePrintBridge"
; The agent's data folder (pairing record, loopback certificate), kept unless the user asks.
!define DATA_DIR "$APPDATA\Corvane"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

!include "MUI2.nsh"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the current user's agent, so that its executable can be replaced or removed; an administrator
; running this must not end other users' agents, hence the filter. Wine's taskkill knows no /FI and
; refuses it (exit status 1, never given on Windows for a filtered kill): there, by name alone.
!macro STOP_AGENT
  ReadEnvStr $1 USERNAME
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /FI "USERNAME eq $1" /IM ${EXE}'
  Pop $0
  StrCmp $0 "1" 0 agent_stopped
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${EXE}'
    Pop $0
  agent_stopped:
  Sleep 500
!macroend

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  !insertmacro STOP_AGENT
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PAYLOAD}"
  File "/oname=${RENDERER_EXE}" "${RENDERER}"
  ; What an earlier version shipped there goes first: the folder holds this version's files only.
  RMDir /r "$INSTDIR\third-party"
  SetOutPath "$INSTDIR\third-party"
  File /r "${THIRD_PARTY}/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Started at every log-on of this user.
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  ; "Apps and features" lists per-user installs from here.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  !insertmacro STOP_AGENT
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${RENDERER_EXE}"
  RMDir /r "$INSTDIR\third-party"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The pairing record and the certificate: asked for, and kept in silent mode.
  IfFileExists "${DATA_DIR}\*.*" 0 done
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also remove your ${PRODUCT} data (pairing and certificate) in ${DATA_DIR}?" /SD IDNO IDNO done
    RMDir /r "${DATA_DIR}"
  done:
SectionEnd
