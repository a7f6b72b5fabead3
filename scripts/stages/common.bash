# Sourced by every stage (it is not a stage itself: scripts/test runs only *.sh). A stage that
# fails says why in its last line: stage_fail gives the reason, and a command that stops the
# stage under `set -e` is named with its status.
stage=$(basename "$0" .sh)
stage_fail() {
  echo "$stage: FAILED: $*"
  exit 1
}
trap 'echo "$stage: FAILED: \"$BASH_COMMAND\" exited $? (line $LINENO)"' ERR
