// Catches the native methods leaking descriptors or native memory: thousands
// of calls, successes and failures mixed, must leave the process's open
// descriptors and resident memory where they were after a warm-up.
//   PackJNILoadTest FIXTURE_DIR CALLS
import com.dranek.net.PackJNI;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import java.util.stream.Stream;

public final class PackJNILoadTest {
    private static Path scratch;

    private static String s(Path p) {
        return p.toString();
    }

    private static long openDescriptors() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.count();
        }
    }

    private static long residentKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    private static int failures;

    private static void expect(int got, int want, String what) {
        if (got != want) {
            failures++;
            if (failures <= 10) System.out.println("FAILED: " + what + ": result " + got);
        }
    }

    // One round of calls of every kind; each returns what it must.
    private static void round(Path fixtures, int k) throws IOException {
        Path old = scratch.resolve("old");
        Path newFile = scratch.resolve("new");
        Path patch = scratch.resolve("patch");
        Path out = scratch.resolve("out");
        expect(PackJNI.bsdiff(s(old), s(newFile), s(patch)), 0, "bsdiff");
        expect(PackJNI.pack(s(old), s(out), s(patch)), 0, "pack");
        if (k % 16 == 0 && !Arrays.equals(Files.readAllBytes(out), Files.readAllBytes(newFile))) {
            failures++;
            System.out.println("FAILED: round " + k + ": rebuilt file differs");
        }
        expect(PackJNI.pack(s(old), s(out), s(fixtures.resolve("bad-magic.patch"))), 1, "bad magic");
        expect(PackJNI.pack(s(old), s(out), s(fixtures.resolve("bad-damaged-body.patch"))), 1, "damaged body");
        expect(PackJNI.pack(s(old), s(out), s(fixtures.resolve("bad-records-stop-short.patch"))), 1,
                "records stop short");
        expect(PackJNI.pack(s(old), s(out), s(fixtures.resolve("bad-size-max.patch"))), 1, "huge size");
        expect(PackJNI.pack(s(scratch.resolve("missing")), s(out), s(patch)), 1, "missing old");
        expect(PackJNI.bsdiff(s(old), s(scratch.resolve("missing")), s(patch)), 1, "missing new");
        expect(PackJNI.bsdiff(s(old), s(newFile), s(scratch.resolve("no-dir/patch"))), 1, "patch nowhere");
        expect(PackJNI.pack(s(old), s(scratch.resolve("no-dir/out")), s(patch)), 1, "output nowhere");
        expect(PackJNI.pack(null, s(out), s(patch)), 1, "null path");
    }

    public static void main(String[] args) throws IOException {
        Path fixtures = Path.of(args[0]);
        int rounds = Integer.parseInt(args[1]) / 11;
        scratch = Files.createTempDirectory("packjni-load");
        Random rng = new Random(3);
        byte[] base = new byte[64 * 1024];
        rng.nextBytes(base);
        byte[] edited = base.clone();
        for (int i = 0; i < 500; i++) edited[rng.nextInt(edited.length)] ^= 0x5a;
        Files.write(scratch.resolve("old"), base);
        Files.write(scratch.resolve("new"), edited);

        int warmUp = Math.max(rounds / 4, 10);
        for (int k = 0; k < warmUp; k++) round(fixtures, k);
        System.gc();
        long fdsBefore = openDescriptors();
        long rssBefore = residentKiB();
        for (int k = warmUp; k < rounds; k++) round(fixtures, k);
        System.gc();
        long fdsAfter = openDescriptors();
        long rssAfter = residentKiB();

        // A leaked image is 64 KiB and a leaked bzip2 compressor several
        // MiB per call, against hundreds of calls: a real leak is far above
        // the JVM's own drift.
        long growthKiB = rssAfter - rssBefore;
        System.out.println("java load: " + rounds * 11 + " calls, descriptors " + fdsBefore + " -> " + fdsAfter
                + ", VmRSS " + rssBefore + " -> " + rssAfter + " KiB");
        if (fdsAfter > fdsBefore) {
            failures++;
            System.out.println("FAILED: open descriptors grew");
        }
        if (growthKiB > 32 * 1024) {
            failures++;
            System.out.println("FAILED: resident memory grew by " + growthKiB + " KiB");
        }
        // Named one by one: listing a directory fails on the 32-bit JVM
        // under an emulator when the host file system has large inode numbers.
        for (String name : new String[] {"old", "new", "patch", "out"}) {
            Files.deleteIfExists(scratch.resolve(name));
        }
        Files.delete(scratch);
        System.out.println("java load: " + (failures == 0 ? "passed" : failures + " failures"));
        System.exit(failures == 0 ? 0 : 1);
    }
}
