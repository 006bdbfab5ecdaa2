package com.dranek.net;

/**
 * Applies patches made by {@link PackJNI#bsdiff} in bounded memory: the old
 * file is mapped read-only instead of read into the heap, and the new file is
 * written as the patch's records arrive instead of being held whole.
 *
 * <p>The method returns 0 on success and 1 on any failure; it throws nothing
 * and prints nothing. Calls on different files may run on several threads at
 * once.
 */
public final class PackStreamJNI {
    static {
        System.loadLibrary("packdiff");
    }

    private PackStreamJNI() {}

    /**
     * Applies the patch at {@code patchPath} to {@code oldPath} and puts the
     * result at {@code newPath}, as {@link PackJNI#pack} does, without holding
     * either file in memory. The new file is written to a temporary file in
     * the directory of {@code newPath} (unnamed where the file system allows)
     * and replaces {@code newPath} only once it is complete and flushed to the
     * disk; on any failure {@code newPath} is left exactly as it was and no
     * temporary file remains. {@code newPath} may name the old file or the
     * patch. The directory needs room for the whole new file beside the old
     * one, and an existing file at {@code newPath} is replaced by a new file
     * (with the same permission bits) rather than rewritten in place.
     */
    public static native int pack(String oldPath, String newPath, String patchPath);
}
