package com.dranek.net;

/**
 * Binary patches between two versions of a file, made and applied by the
 * native library packdiff.
 *
 * <p>Both methods return 0 on success and 1 on any failure; they throw
 * nothing and print nothing. Calls on different files may run on several
 * threads at once.
 */
public final class PackJNI {
    static {
        System.loadLibrary("packdiff");
    }

    private PackJNI() {}

    /**
     * Reads {@code oldPath} and {@code newPath} whole and writes to
     * {@code patchPath} a patch that turns the first into the second. The
     * patch path is created or truncated only after both inputs have been
     * read, so it may name either of them.
     */
    public static native int bsdiff(String oldPath, String newPath, String patchPath);

    /**
     * Applies the patch at {@code patchPath} to {@code oldPath} and writes the
     * result to {@code newPath}. The new path is created or truncated only
     * once the new file is complete in memory; on any earlier failure it is
     * left untouched.
     */
    public static native int pack(String oldPath, String newPath, String patchPath);
}
