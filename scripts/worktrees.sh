# Sourced by the scripts that build two revisions side by side
# (l2-digest-compare.sh, l2-bench-compare.sh), with `src` set to the
# checkout: each revision is checked out in a detached worktree under /tmp,
# and every worktree made is removed when the script exits.

worktrees=()
remove_worktrees() {
  for wt in "${worktrees[@]}"; do
    git -C "$src" worktree remove --force "$wt" >/dev/null 2>&1 || rm -rf "$wt"
  done
  git -C "$src" worktree prune >/dev/null 2>&1 || true
}
trap remove_worktrees EXIT

# add_worktree REV PREFIX: checks REV out in /tmp/PREFIX-<short sha>.XXXXXX;
# sets `sha` (the full commit) and `wt` (the worktree). Exits with 2 when REV
# names no commit or cannot be checked out.
add_worktree() {
  local rev=$1 prefix=$2
  sha=$(git -C "$src" rev-parse --verify "$rev^{commit}") || { echo "unknown revision $rev" >&2; exit 2; }
  wt=$(mktemp -d "/tmp/$prefix-${sha:0:7}.XXXXXX")
  rmdir "$wt"
  git -C "$src" worktree add --detach "$wt" "$sha" >/dev/null 2>&1 || { echo "cannot check out $rev" >&2; exit 2; }
  worktrees+=("$wt")
}
