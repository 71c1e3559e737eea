#!/usr/bin/env bash
# The updater's install of a staged release against cp -a and rm -rf of the same tree, against
# the floors of the system calls it cannot avoid, its time to launch the main application, and
# its memory; beside an earlier build of the updater when given one, and on sealed releases
# when the build has the seal tool; see bench/bench_copy.cpp. Three runs, one after the other:
# first the headline, 10,000 files of 4 KB in 100 directories and 20 files of 32 MB on a
# journaled ext4 image made for it (a sparse file in $TMPDIR of 4 GB + 7 GB a round, mounted
# through a loop device; as root only, otherwise skipped with the reason); then the same tree
# in $TMPDIR itself (default /tmp); then 100,000 files of 1 KB in 1,000 directories there.
# Needs about 18 GB free in $TMPDIR with the default two rounds (each forced-copy run has an
# installation of its own) and 0.7 GB in /dev/shm. Prints how long each run took.
# Usage, from anywhere: bench/copy.sh [build directory, default build]
# QUILL_BENCH_ROUNDS (default 2) sets the rounds; QUILL_BENCH_SMALL=1 small trees;
# QUILL_BENCH_QUICK=1 small trees and one round, for a try while developing;
# QUILL_BENCH_TREES="journaled", "standard" or "many" runs some of the three.
# QUILL_BENCH_REFERENCE=/path/to/updater sets an earlier updater binary beside this one;
# QUILL_BENCH_REFERENCE_REV=<git revision> builds that revision's updater for it, in a git
# worktree under $TMPDIR that is removed once the binary is built.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${1:-build}
build_bench "$build" bench_copy

if [ "${QUILL_BENCH_QUICK:-0}" != 0 ]; then
    export QUILL_BENCH_SMALL=1 QUILL_BENCH_ROUNDS=${QUILL_BENCH_ROUNDS:-1}
fi

# The image, the reference's worktree and binary go however the run ends, an interrupt
# included.
image_dir=""
reference_dir=""
remove_image() {
    [ -n "$image_dir" ] || return 0
    umount "$image_dir/mnt" 2>/dev/null || true
    rm -rf "$image_dir"
    image_dir=""
}
remove_reference() {
    [ -n "$reference_dir" ] || return 0
    git worktree remove --force "$reference_dir/source" 2>/dev/null || true
    rm -rf "$reference_dir"
    git worktree prune
    reference_dir=""
}
trap 'remove_image; remove_reference' EXIT

# An earlier revision's updater, built as this one is (Release), outside the tree.
if [ -n "${QUILL_BENCH_REFERENCE_REV:-}" ]; then
    commit=$(git rev-parse --verify --quiet "${QUILL_BENCH_REFERENCE_REV}^{commit}") \
        || { echo "copy.sh: no such git revision: $QUILL_BENCH_REFERENCE_REV" >&2; exit 1; }
    reference_dir=$(mktemp -d "${TMPDIR:-/tmp}/bench_copy_reference-XXXXXX")
    echo "copy.sh: building the updater of $QUILL_BENCH_REFERENCE_REV ($commit) in $reference_dir" >&2
    git worktree add --detach --quiet "$reference_dir/source" "$commit"
    cmake -S "$reference_dir/source" -B "$reference_dir/source/build" -DCMAKE_BUILD_TYPE=Release \
          -DQUILLMOOR_BUILD_TESTS=OFF -DQUILLMOOR_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$reference_dir/source/build" --target updater -j"$BUILD_JOBS" >/dev/null
    binary=$(find "$reference_dir/source/build" -type f -name updater -perm -u+x | head -1)
    [ -n "$binary" ] || { echo "copy.sh: the reference build made no updater" >&2; exit 1; }
    cp "$binary" "$reference_dir/updater"
    git worktree remove --force "$reference_dir/source"
    export QUILL_BENCH_REFERENCE=$reference_dir/updater
    export QUILL_BENCH_REFERENCE_NAME="$QUILL_BENCH_REFERENCE_REV, ${commit:0:12}"
fi
if [ -n "${QUILL_BENCH_REFERENCE:-}" ]; then
    echo "# reference binary: ${QUILL_BENCH_REFERENCE_NAME:-$QUILL_BENCH_REFERENCE}"
fi

# The standard tree on a fresh journaled ext4, the file system most installations are on: the
# headline, run first so that its rows come first.
journaled() {
    if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.ext4 >/dev/null || ! command -v losetup >/dev/null; then
        echo "# journaled ext4 image: skipped, making and mounting one needs root, mkfs.ext4 and losetup"
        return 0
    fi
    image_dir=$(mktemp -d "${TMPDIR:-/tmp}/bench_copy_image-XXXXXX")
    mkdir "$image_dir/mnt"
    # 4 GB for the trees, 7 GB a round for the forced copies' installations of their own.
    local rounds=${QUILL_BENCH_ROUNDS:-2}
    [[ $rounds =~ ^[1-9][0-9]*$ ]] || rounds=2
    truncate -s "$((4 + 7 * rounds))G" "$image_dir/ext4.img"
    # Inode tables and journal written now: left lazy, the kernel would zero them in the
    # background while the first rounds run.
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image_dir/ext4.img"
    if ! mount -o loop "$image_dir/ext4.img" "$image_dir/mnt" 2>/dev/null; then
        remove_image
        echo "# journaled ext4 image: skipped, this machine cannot mount a loop device"
        return 0
    fi
    TMPDIR=$image_dir/mnt QUILL_BENCH_JOURNALED=1 QUILL_BENCH_TREE=standard "$build/bench/bench_copy"
    remove_image
}

for tree in ${QUILL_BENCH_TREES:-journaled standard many}; do
    started=$SECONDS
    if [ "$tree" = journaled ]; then
        journaled
    else
        QUILL_BENCH_TREE=$tree "$build/bench/bench_copy"
    fi
    took=$((SECONDS - started))
    echo "# the $tree run took $((took / 60)) min $((took % 60)) s"
done
