# Sourced by the setup scripts (install-deps.sh, quickstart.sh, test.sh): each
# names the step it is in, and whatever fails in a step ends the script with
# one line on stderr naming the step and what to do, and exit status 2. An
# interrupt (Ctrl-C) ends it with one line saying so, and status 130: the
# script's own trap, a command killed by SIGINT, or a step's log where a tool
# says it was interrupted (Ninja, pip, apt's dpkg) all count. Status 0 and 1
# stay the example's own (every capture passed / one regressed).
#
#   . "$root/scripts/steps.sh" NAME      NAME prefixes the messages
#   step "building the module" "what to do when it fails"
#   step_log FILE [REGEX]                shows FILE when the step fails: from
#                                        its first line matching REGEX (at most
#                                        200 lines), else its last 40 lines
#   nested bash scripts/other.sh ...     runs a script that reports itself

steps_name=$1
steps_what=""
steps_hint=""
steps_logfile=""
steps_logfrom=""
steps_reported=0
steps_nested=0
steps_interrupted=0
# The script's own stderr, for its last line: a trap may run while a command's
# redirections are in place (its output going to a log).
exec {steps_stderr}>&2

step() {
  steps_what=$1
  steps_hint=$2
  steps_logfile=""
  steps_logfrom=""
}

step_log() {
  steps_logfile=$1
  steps_logfrom=${2:-}
}

# Runs another setup script; when it fails it has printed its own line.
nested() {
  local status=0
  steps_nested=1
  "$@" || status=$?
  steps_nested=0
  if [ "$status" != 0 ]; then
    steps_reported=1
    [ "$status" != 130 ] || steps_interrupted=1
    return "$status"
  fi
}

steps_show_log() {
  local first=""
  [ -n "$steps_logfile" ] && [ -s "$steps_logfile" ] || return 0
  [ -z "$steps_logfrom" ] || first=$(grep -n -m 1 -E -- "$steps_logfrom" "$steps_logfile" | cut -d: -f1)
  if [ -n "$first" ]; then
    echo "--- $steps_logfile from line $first:" >&2
    tail -n "+$first" "$steps_logfile" | head -n 200 >&2
  else
    echo "--- the end of $steps_logfile:" >&2
    tail -n 40 "$steps_logfile" >&2
  fi
  echo "---" >&2
}

# Ctrl-C reaches every process of the terminal's process group: this script
# and the command it waits for (and a nested script, which reports it).
steps_interrupt() {
  steps_interrupted=1
  exit 130
}

# What the tools print when SIGINT stopped them: a tool that handles the
# signal itself ends with a status of its own, and the shell may have found
# SIGINT ignored when it started (then it can neither trap it nor see it).
steps_interrupt_marks='ninja: build stopped: interrupted by user|Operation cancelled by user|received signal 2\.'

steps_exit() {
  local status=$?
  trap - EXIT INT
  exec 2>&"$steps_stderr"
  [ "$status" != 0 ] || exit 0
  if [ "$status" = 130 ] ||
     { [ -n "$steps_logfile" ] && [ -f "$steps_logfile" ] && grep -Eq -- "$steps_interrupt_marks" "$steps_logfile"; }; then
    steps_interrupted=1
  fi
  if [ "$steps_interrupted" = 1 ]; then
    [ "$steps_nested" = 1 ] || [ "$steps_reported" = 1 ] ||
      echo "$steps_name: interrupted while ${steps_what:-starting}; run it again to go on" >&2
    exit 130
  fi
  if [ "$steps_reported" = 0 ]; then
    steps_show_log
    if [ "$status" -gt 128 ]; then
      echo "$steps_name: stopped by signal $((status - 128)) while ${steps_what:-starting}" >&2
    else
      echo "$steps_name: failed while ${steps_what:-starting} (status $status): $steps_hint" >&2
    fi
  fi
  exit 2
}
trap steps_exit EXIT
trap steps_interrupt INT
