# Sourced by the scripts that run Windows programs under Wine: a throw-away Wine prefix in a folder
# of the caller's and, for programs with a window or a tray icon, a throw-away X display.
#   wine_env_start WORK_DIR [--display]   exports WINEPREFIX (WORK_DIR/prefix), WINEDEBUG,
#                                         WINEDLLOVERRIDES and, with --display, DISPLAY; makes the prefix
#   wine_env_stop                         ends the prefix's wineserver and the display (the caller
#                                         removes WORK_DIR)
# Every Wine process of a run must reach the one wineserver of the prefix: Wine finds it through a
# folder under TMPDIR, so callers keep TMPDIR as it is for everything they start under Wine.

wine_env_xvfb_pid=

wine_env_start() {
  local work=$1 display=${2:-}
  export WINEPREFIX="$work/prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml="  # no offers to install Mono or Gecko into the prefix
  unset WAYLAND_DISPLAY
  if [[ "$display" == --display ]]; then
    local number
    coproc WINE_ENV_XVFB { exec Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null; }
    wine_env_xvfb_pid=$WINE_ENV_XVFB_PID
    read -r -t 60 number <&"${WINE_ENV_XVFB[0]}" || { echo "wine-env: Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$number"
  else
    unset DISPLAY
  fi
  timeout 600 wineboot -i >/dev/null 2>&1 || { echo "wine-env: wineboot could not make the prefix" >&2; return 1; }
  # Until its wineserver ends, the new prefix's registry is only in that server's memory.
  timeout 300 wineserver -w || { echo "wine-env: the prefix's set-up did not end" >&2; return 1; }
}

wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$wine_env_xvfb_pid" ]]; then
    kill "$wine_env_xvfb_pid" 2>/dev/null || true
    wait "$wine_env_xvfb_pid" 2>/dev/null || true
    wine_env_xvfb_pid=
  fi
}
