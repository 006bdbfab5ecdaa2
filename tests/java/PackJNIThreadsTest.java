// Catches calls on different threads disturbing each other: eight threads
// make and apply patches (both apply roads) on their own files at the same
// time, and every result must be right byte for byte.
//   PackJNIThreadsTest ROUNDS
import com.dranek.net.PackJNI;
import com.dranek.net.PackStreamJNI;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;

public final class PackJNIThreadsTest {
    // Files beside the four of a round: a temporary left behind.  Not counted
    // on 32-bit JVMs, whose listing of a directory with 64-bit offsets (as
    // ext4 hashes them) comes back short under an emulator; the native tests
    // list such directories themselves.
    private static boolean leftOver(Path dir) {
        if ("32".equals(System.getProperty("sun.arch.data.model"))) return false;
        String[] names = dir.toFile().list();
        return names != null && names.length != 4;
    }

    public static void main(String[] args) throws Exception {
        int rounds = Integer.parseInt(args[0]);
        Path scratch = Files.createTempDirectory("packjni-threads");
        int threads = 8;
        CyclicBarrier start = new CyclicBarrier(threads);
        AtomicInteger failures = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int id = t;
            Thread w = new Thread(() -> {
                try {
                    Random rng = new Random(100 + id);
                    Path dir = Files.createDirectory(scratch.resolve("t" + id));
                    Path old = dir.resolve("old");
                    Path newFile = dir.resolve("new");
                    Path patch = dir.resolve("patch");
                    Path out = dir.resolve("out");
                    for (int r = 0; r < rounds; r++) {
                        // Sizes and edits differ per thread and per round.
                        byte[] base = new byte[20_000 + rng.nextInt(40_000)];
                        rng.nextBytes(base);
                        byte[] edited = Arrays.copyOf(base, base.length + rng.nextInt(5000));
                        for (int i = 0; i < 300; i++) edited[rng.nextInt(edited.length)] = (byte) rng.nextInt();
                        Files.write(old, base);
                        Files.write(newFile, edited);
                        start.await();
                        int made = PackJNI.bsdiff(old.toString(), newFile.toString(), patch.toString());
                        int applied = PackJNI.pack(old.toString(), out.toString(), patch.toString());
                        int bad = PackJNI.pack(old.toString(), dir.resolve("never").toString(),
                                dir.resolve("missing").toString());
                        // The bounded-memory road over the previous result.
                        int streamed = PackStreamJNI.pack(old.toString(), out.toString(), patch.toString());
                        int streamedBad = PackStreamJNI.pack(old.toString(), dir.resolve("never").toString(),
                                dir.resolve("missing").toString());
                        if (made != 0 || applied != 0 || bad != 1 || streamed != 0 || streamedBad != 1
                                || !Arrays.equals(Files.readAllBytes(out), edited)
                                || leftOver(dir)
                                || Files.exists(dir.resolve("never"))) {
                            failures.incrementAndGet();
                            System.out.println("FAILED: thread " + id + " round " + r + ": " + made + " " + applied + " " + bad
                                    + " " + streamed + " " + streamedBad);
                        }
                    }
                    for (Path p : new Path[] {old, newFile, patch, out}) Files.deleteIfExists(p);
                    Files.delete(dir);
                } catch (Exception e) {
                    failures.incrementAndGet();
                    System.out.println("FAILED: thread " + id + ": " + e);
                    start.reset();
                }
            });
            workers.add(w);
            w.start();
        }
        for (Thread w : workers) w.join();
        Files.deleteIfExists(scratch);
        System.out.println("java threads: " + threads + " threads x " + rounds + " rounds, "
                + (failures.get() == 0 ? "passed" : failures.get() + " failures"));
        System.exit(failures.get() == 0 ? 0 : 1);
    }
}
