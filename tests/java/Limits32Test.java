// Catches the native methods mishandling an input too large for a 32-bit
// file offset: all three must return 1 and leave the output path as it was.
import com.dranek.net.PackJNI;
import com.dranek.net.PackStreamJNI;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

public final class Limits32Test {
    private static int passed;
    private static int failed;

    private static void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what);
        }
    }

    public static void main(String[] args) throws IOException {
        if (!"32".equals(System.getProperty("sun.arch.data.model"))) {
            // A 64-bit process reads a 2 GiB file whole: valid, but no test.
            System.out.println("java-limits32: skipped, not a 32-bit JVM");
            return;
        }
        Path dir = Files.createTempDirectory("packjni-limits32");
        Path big = dir.resolve("big");
        Path small = dir.resolve("small");
        Path out = dir.resolve("out");
        Path absent = dir.resolve("absent");
        Path patch = dir.resolve("patch");
        byte[] kept = "existing output".getBytes(StandardCharsets.US_ASCII);
        try {
            // 2^31 bytes, one past the largest 32-bit offset, as a sparse file.
            try (RandomAccessFile f = new RandomAccessFile(big.toFile(), "rw")) {
                f.setLength(1L << 31);
            }
            Files.write(small, "a small file".getBytes(StandardCharsets.US_ASCII));
            check(PackJNI.bsdiff(small.toString(), small.toString(), patch.toString()) == 0,
                    "a patch between small files");

            String[][] calls = {
                {"bsdiff", big.toString(), small.toString()},
                {"bsdiff", small.toString(), big.toString()},
                {"pack", big.toString(), patch.toString()},
                {"PackStreamJNI.pack", big.toString(), patch.toString()},
            };
            for (String[] c : calls) {
                String what = c[0] + "(" + c[1] + ", " + c[2] + ")";
                for (Path target : new Path[] {out, absent}) {
                    if (target == out) Files.write(out, kept);
                    int result = c[0].equals("bsdiff")
                            ? PackJNI.bsdiff(c[1], c[2], target.toString())
                            : c[0].equals("pack") ? PackJNI.pack(c[1], target.toString(), c[2])
                                                  : PackStreamJNI.pack(c[1], target.toString(), c[2]);
                    check(result == 1, what + ": result " + result);
                    check(target == out ? Arrays.equals(Files.readAllBytes(out), kept)
                                        : !Files.exists(absent),
                            what + ": output path " + target + " was touched");
                }
            }
        } finally {
            for (Path p : new Path[] {big, small, out, absent, patch}) Files.deleteIfExists(p);
            Files.deleteIfExists(dir);
        }
        System.out.println("java-limits32: " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
