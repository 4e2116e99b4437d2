# Sourced by the setup scripts (install-deps.sh, quickstart.sh, test.sh): each
# names the step it is in, and whatever fails in a step ends the script with
# one line on stderr naming the step and what to do, and exit status 2. Status
# 0 and 1 stay the example's own (every capture passed / one regressed).
#
#   . "$root/scripts/steps.sh" NAME      NAME prefixes the messages
#   step "building the module" "what to do when it fails"
#   step_log FILE                        shows FILE's end when the step fails
#   nested bash scripts/other.sh ...     runs a script that reports itself

steps_name=$1
steps_what=""
steps_hint=""
steps_logfile=""
steps_reported=0

step() {
  steps_what=$1
  steps_hint=$2
  steps_logfile=""
}

step_log() { steps_logfile=$1; }

# Runs another setup script; when it fails it has printed its own line.
nested() {
  local status=0
  "$@" || status=$?
  if [ "$status" != 0 ]; then
    steps_reported=1
    return "$status"
  fi
}

steps_exit() {
  local status=$?
  trap - EXIT
  [ "$status" != 0 ] || exit 0
  if [ "$steps_reported" = 0 ]; then
    if [ -n "$steps_logfile" ] && [ -s "$steps_logfile" ]; then
      echo "--- the end of $steps_logfile:" >&2
      tail -n 40 "$steps_logfile" >&2
      echo "---" >&2
    fi
    if [ "$status" -gt 128 ]; then
      echo "$steps_name: stopped by signal $((status - 128)) while ${steps_what:-starting}" >&2
    else
      echo "$steps_name: failed while ${steps_what:-starting} (status $status): $steps_hint" >&2
    fi
  fi
  exit 2
}
trap steps_exit EXIT
