# Sourced by the setup scripts (install-deps.sh, quickstart.sh, test.sh): each
# names the step it is in, and whatever fails in a step ends the script with
# one line on stderr naming the step and what to do, and exit status 2.
# Stopping it ends it with one line saying so: Ctrl-C (SIGINT) with status
# 130, SIGTERM (a CI runner's cancel, a supervisor, kill) with 143, SIGHUP
# (the terminal closed) with 129. The step's command runs in a process group
# of its own, which gets the same signal and is waited for until none of its
# processes is left, so that nothing builds on unowned and a second run
# starts from a settled state. A command killed by SIGINT, or a step's log
# where a tool says it was interrupted (Ninja, pip, apt's dpkg), counts as an
# interrupt too. Status 0 and 1 stay the example's own (every capture
# passed / one regressed).
#
#   . "$root/scripts/steps.sh" NAME      NAME prefixes the messages
#   step "building the module" "what to do when it fails"
#   step_log FILE [REGEX]                shows FILE when the step fails: from
#                                        its first line matching REGEX (at most
#                                        200 lines), else its last 40 lines
#   steps_tempfile VAR KIND              VAR names a new temporary file
#                                        quorvex-KIND.XXXXXX.log, removed when
#                                        the script ends unless its last line
#                                        names it
#   steps_run COMMAND...                 runs COMMAND as the step's process
#                                        group, stdin from /dev/null
#   nested bash scripts/other.sh ...     runs a script that reports itself

steps_name=$1
steps_what=""
steps_hint=""
steps_logfile=""
steps_logfrom=""
steps_reported=0
steps_nested=0
steps_interrupted=0
steps_signal=""    # INT, TERM or HUP once the script got it
steps_job=""       # the process group of the running step
steps_child=""     # the nested script running
steps_killed=0    # 1 once a step's group had to be killed
steps_temps=()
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

steps_tempfile() {
  local made
  made=$(mktemp "${TMPDIR:-/tmp}/quorvex-$2.XXXXXX.log")
  steps_temps+=("$made")
  printf -v "$1" '%s' "$made"
}

# True while a process of the group $1 is alive (not a zombie). Read from
# /proc: kill -0 cannot see the processes of another user (root under sudo).
steps_group_alive() {
  local group=$1 stat line
  local -a fields
  for stat in /proc/[0-9]*/stat; do
    { IFS= read -r line <"$stat"; } 2>/dev/null || continue
    # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
    fields=(${line##*) })
    [ "${fields[2]:-}" = "$group" ] && [ "${fields[0]}" != Z ] && return 0
  done
  return 1
}

# Sends signal $2 to the process group $1 and waits until none of its
# processes is left; one still there after 2 s gets SIGKILL.
steps_stop_group() {
  local group=$1 i
  kill -s "$2" -- "-$group" 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    steps_group_alive "$group" || return 0
    sleep 0.1
  done
  steps_killed=1
  kill -s KILL -- "-$group" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    steps_group_alive "$group" || return 0
    sleep 0.1
  done
}

# Runs the step's command as a process group of its own (job control on for
# that moment) and waits for it; returns its status. The wait is what lets a
# signal's trap run at once. A command killed by SIGINT, or ending with 130
# after reporting it, is an interrupt: the script ends with 130 here.
steps_run() {
  local status=0
  set -m
  "$@" </dev/null &
  steps_job=$!
  set +m
  wait "$steps_job" || status=$?
  steps_job=""
  if [ "$status" = 130 ]; then
    steps_interrupted=1
    exit 130
  fi
  return "$status"
}

# Runs another setup script, which reports itself (its own line, whatever
# stops it); it stays in this script's process group, on the terminal, where
# sudo can ask for a password.
nested() {
  local status=0
  steps_nested=1
  ( trap - INT; exec "$@" ) &
  steps_child=$!
  wait "$steps_child" || status=$?
  steps_child=""
  steps_nested=0
  if [ "$status" != 0 ]; then
    steps_reported=1
    [ "$status" != 130 ] || steps_interrupted=1
    case $status in 129 | 130 | 143) exit "$status" ;; esac
    return "$status"
  fi
}

# SIGINT, SIGTERM or SIGHUP to the script: the step's process group (or the
# nested script) gets the same signal and is waited for, then the script
# ends with 128 + the signal's number and its line (steps_exit).
steps_stop() {
  [ -z "$steps_signal" ] || return 0
  steps_signal=$1
  [ "$1" != INT ] || steps_interrupted=1
  if [ -n "$steps_job" ]; then
    steps_stop_group "$steps_job" "$1"
    wait "$steps_job" 2>/dev/null || true
  fi
  if [ -n "$steps_child" ]; then
    kill -s "$1" "$steps_child" 2>/dev/null || true
    wait "$steps_child" 2>/dev/null || true
  fi
  case $1 in INT) exit 130 ;; TERM) exit 143 ;; HUP) exit 129 ;; esac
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

# What the tools print when SIGINT stopped them: a tool that handles the
# signal itself ends with a status of its own, and the shell may have found
# SIGINT ignored when it started (then it can neither trap it nor see it).
steps_interrupt_marks='ninja: build stopped: interrupted by user|Operation cancelled by user|received signal 2\.'

# The last line, and the removal of the temporary files it does not name.
steps_exit() {
  local status=$? line="" temp
  trap - EXIT INT TERM HUP
  exec 2>&"$steps_stderr"
  if [ "$status" != 0 ]; then
    if [ "$status" = 130 ] && [ -z "$steps_signal" ] ||
       { [ -n "$steps_logfile" ] && [ -f "$steps_logfile" ] && grep -Eq -- "$steps_interrupt_marks" "$steps_logfile"; }; then
      steps_interrupted=1
    fi
    if [ "$steps_killed" = 0 ] && { [ "$steps_nested" = 1 ] ||
         { [ "$steps_reported" = 1 ] && [ "${steps_signal:-INT}" = INT ] &&
           { [ "$status" -le 128 ] || [ "$status" = 130 ]; }; }; }; then
      :  # the command said it
    elif [ -n "$steps_signal" ] && [ "$steps_signal" != INT ]; then
      line="$steps_name: stopped by SIG$steps_signal while ${steps_what:-starting}; run it again to go on"
    elif [ "$steps_interrupted" = 1 ]; then
      line="$steps_name: interrupted while ${steps_what:-starting}; run it again to go on"
      status=130
    else
      steps_show_log
      if [ "$status" -gt 128 ]; then
        line="$steps_name: stopped by signal $((status - 128)) while ${steps_what:-starting}"
      else
        line="$steps_name: failed while ${steps_what:-starting} (status $status): $steps_hint"
      fi
      status=2
    fi
    [ "$steps_interrupted" = 0 ] || [ -n "$steps_signal" ] || status=130
    case $status in 0 | 1 | 2 | 129 | 130 | 143) ;; *) status=2 ;; esac
    [ -z "$line" ] || echo "$line" >&2
  fi
  for temp in "${steps_temps[@]}"; do
    [[ -n "$line" && "$line" == *"$temp"* ]] || rm -f -- "$temp"
  done
  exit "$status"
}
trap steps_exit EXIT
trap 'steps_stop INT' INT
trap 'steps_stop TERM' TERM
trap 'steps_stop HUP' HUP
