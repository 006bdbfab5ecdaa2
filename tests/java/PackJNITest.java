// Catches the native methods misbehaving as a Java application sees them:
// wrong results, touched output paths, exceptions left pending, bad patches.
// Every apply case runs through PackJNI.pack and through PackStreamJNI.pack.
import com.dranek.net.PackJNI;
import com.dranek.net.PackStreamJNI;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Random;

public final class PackJNITest {
    // An apply road: PackJNI.pack or PackStreamJNI.pack.
    private interface Road {
        int apply(String oldPath, String newPath, String patchPath);
    }

    private static Road road;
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

    private static final byte[] UNTOUCHED = "must stay as it is".getBytes(StandardCharsets.US_ASCII);

    private static Path fixtures;
    private static Path scratch;

    private static String s(Path p) {
        return p.toString();
    }

    private static Path fresh(String name) throws IOException {
        Path p = scratch.resolve(name);
        Files.write(p, UNTOUCHED);
        return p;
    }

    private static boolean untouched(Path p) throws IOException {
        return Files.exists(p) && Arrays.equals(Files.readAllBytes(p), UNTOUCHED);
    }

    // Every fixture of the manifest: the result, and the output path either
    // holding the expected file or left as it was.
    private static void applyFixtures() throws IOException {
        List<String> lines = Files.readAllLines(fixtures.resolve("fixtures.tsv"));
        for (String line : lines) {
            String[] f = line.split("\t");
            Path out = fresh("out-" + f[0]);
            int result = road.apply(s(fixtures.resolve(f[1])), s(out), s(fixtures.resolve(f[0])));
            check(result == Integer.parseInt(f[2]), f[0] + ": result " + result);
            if (f[3].equals("-")) {
                check(untouched(out), f[0] + ": output path changed");
            } else {
                check(Arrays.equals(Files.readAllBytes(out), Files.readAllBytes(fixtures.resolve(f[3]))),
                        f[0] + ": output differs from " + f[3]);
            }
        }
    }

    private static void applyFailures() throws IOException {
        Path good = fixtures.resolve("good-two-records.patch");
        Path old = fixtures.resolve("counting.old");
        Path out = fresh("out-missing-old");
        check(road.apply(s(scratch.resolve("no-such-old")), s(out), s(good)) == 1, "missing old gives 1");
        check(untouched(out), "missing old leaves the output");
        out = fresh("out-missing-patch");
        check(road.apply(s(old), s(out), s(scratch.resolve("no-such-patch"))) == 1, "missing patch gives 1");
        check(untouched(out), "missing patch leaves the output");
        check(road.apply(s(old), s(scratch.resolve("no-such-dir/out")), s(good)) == 1,
                "output in a missing directory gives 1");
        check(road.apply(s(old), s(fresh("a-file").resolve("out")), s(good)) == 1,
                "output below a regular file gives 1");
        check(road.apply(s(old), s(scratch), s(good)) == 1, "output that is a directory gives 1");

        // The new path may name the old file or the patch: it replaces it.
        Path oldCopy = scratch.resolve("old-copy");
        Files.copy(old, oldCopy);
        check(road.apply(s(oldCopy), s(oldCopy), s(good)) == 0, "new path equal to old path");
        check(Arrays.equals(Files.readAllBytes(oldCopy), Files.readAllBytes(fixtures.resolve("counting.new"))),
                "old file replaced by the new one");
        Path patchCopy = scratch.resolve("patch-copy");
        Files.copy(good, patchCopy);
        check(road.apply(s(old), s(patchCopy), s(patchCopy)) == 0, "new path equal to patch path");
        check(Arrays.equals(Files.readAllBytes(patchCopy), Files.readAllBytes(fixtures.resolve("counting.new"))),
                "patch replaced by the new file");
    }

    private static void nullStrings() throws IOException {
        Path old = fixtures.resolve("counting.old");
        Path good = fixtures.resolve("good-two-records.patch");
        Path out = fresh("out-null");
        check(road.apply(null, s(out), s(good)) == 1, "pack: null old path");
        check(road.apply(s(old), null, s(good)) == 1, "pack: null new path");
        check(road.apply(s(old), s(out), null) == 1, "pack: null patch path");
        check(PackJNI.bsdiff(null, s(old), s(out)) == 1, "bsdiff: null old path");
        check(PackJNI.bsdiff(s(old), null, s(out)) == 1, "bsdiff: null new path");
        check(PackJNI.bsdiff(s(old), s(old), null) == 1, "bsdiff: null patch path");
        check(untouched(out), "null paths touch nothing");
    }

    private static byte[] randomBytes(Random rng, int n) {
        byte[] b = new byte[n];
        rng.nextBytes(b);
        return b;
    }

    // A made patch applied to its old file gives the new file back.
    private static void roundTrips() throws IOException {
        Random rng = new Random(7);
        byte[] base = randomBytes(rng, 50_000);
        byte[] edited = base.clone();
        for (int i = 0; i < 200; i++) edited[rng.nextInt(edited.length)] = (byte) rng.nextInt();
        byte[] grown = new byte[base.length + 3000];
        System.arraycopy(base, 0, grown, 0, 20_000);
        System.arraycopy(randomBytes(rng, 3000), 0, grown, 20_000, 3000);
        System.arraycopy(base, 20_000, grown, 23_000, base.length - 20_000);
        byte[][][] pairs = {
            {base, edited}, {base, grown}, {grown, base}, {new byte[0], base}, {base, new byte[0]},
            {base, base}, {"hello world, this is old".getBytes(StandardCharsets.US_ASCII),
                           "hello there world, this is new".getBytes(StandardCharsets.US_ASCII)},
        };
        for (int k = 0; k < pairs.length; k++) {
            Path oldFile = scratch.resolve("rt-old-" + k);
            Path newFile = scratch.resolve("rt-new-" + k);
            Path patch = scratch.resolve("rt-patch-" + k);
            Path rebuilt = scratch.resolve("rt-rebuilt-" + k);
            Files.write(oldFile, pairs[k][0]);
            Files.write(newFile, pairs[k][1]);
            check(PackJNI.bsdiff(s(oldFile), s(newFile), s(patch)) == 0, "pair " + k + ": bsdiff");
            check(road.apply(s(oldFile), s(rebuilt), s(patch)) == 0, "pair " + k + ": pack");
            check(Arrays.equals(Files.readAllBytes(rebuilt), pairs[k][1]), "pair " + k + ": rebuilt file");
        }
    }

    private static void makeHeaderAndFailures() throws IOException {
        Path old = scratch.resolve("mk-old");
        Files.write(old, "some old bytes".getBytes(StandardCharsets.US_ASCII));
        Path newFile = scratch.resolve("mk-new");
        byte[] content = new byte[258];
        Arrays.fill(content, (byte) 'x');
        Files.write(newFile, content);
        Path patch = scratch.resolve("mk-patch");
        check(PackJNI.bsdiff(s(old), s(newFile), s(patch)) == 0, "bsdiff of a 258-byte file");
        byte[] p = Files.readAllBytes(patch);
        check(new String(p, 0, 16, StandardCharsets.US_ASCII).equals("QORVANE/BSDIFF43"), "magic");
        check(Arrays.equals(Arrays.copyOfRange(p, 16, 24), new byte[] {2, 1, 0, 0, 0, 0, 0, 0}),
                "size bytes of 258");

        Path empty = scratch.resolve("mk-empty");
        Files.write(empty, new byte[0]);
        check(PackJNI.bsdiff(s(old), s(empty), s(patch)) == 0, "bsdiff to an empty file");
        check(Files.size(patch) == 38, "empty new file gives a 38-byte patch, not " + Files.size(patch));

        Path target = fresh("mk-untouched");
        check(PackJNI.bsdiff(s(scratch.resolve("missing")), s(newFile), s(target)) == 1, "missing old");
        check(untouched(target), "missing old leaves the patch path");
        check(PackJNI.bsdiff(s(old), s(scratch.resolve("missing")), s(target)) == 1, "missing new");
        check(untouched(target), "missing new leaves the patch path");
        check(PackJNI.bsdiff(s(old), s(newFile), s(scratch.resolve("no-dir/patch"))) == 1,
                "patch in a missing directory");
        check(PackJNI.bsdiff(s(old), s(newFile), s(fresh("mk-file").resolve("patch"))) == 1,
                "patch below a regular file");

        // A read-only directory stops only users without the right to override it.
        Path readOnly = scratch.resolve("read-only");
        Files.createDirectory(readOnly);
        readOnly.toFile().setWritable(false, false);
        if (!Files.isWritable(readOnly)) {
            check(PackJNI.bsdiff(s(old), s(newFile), s(readOnly.resolve("patch"))) == 1,
                    "patch in a read-only directory");
            check(road.apply(s(old), s(readOnly.resolve("out")), s(patch)) == 1,
                    "output in a read-only directory");
        }
        readOnly.toFile().setWritable(true, false);

        // The patch path may name either input: both are read and closed first.
        Path oldCopy = scratch.resolve("mk-old-copy");
        Files.copy(old, oldCopy);
        check(PackJNI.bsdiff(s(oldCopy), s(newFile), s(oldCopy)) == 0, "patch path equal to old path");
        Path rebuilt = scratch.resolve("mk-rebuilt");
        check(road.apply(s(old), s(rebuilt), s(oldCopy)) == 0
                && Arrays.equals(Files.readAllBytes(rebuilt), content), "patch over the old file applies");
        Path newCopy = scratch.resolve("mk-new-copy");
        Files.copy(newFile, newCopy);
        check(PackJNI.bsdiff(s(old), s(newCopy), s(newCopy)) == 0, "patch path equal to new path");
        check(road.apply(s(old), s(rebuilt), s(newCopy)) == 0
                && Arrays.equals(Files.readAllBytes(rebuilt), content), "patch over the new file applies");
    }

    // Names as java.nio writes them (standard UTF-8): characters outside the
    // Basic Multilingual Plane work; U+0000 and unpaired surrogates, which no
    // file name can hold, give 1 and create nothing.
    private static void unicodeNames() throws IOException {
        if (!"UTF-8".equals(System.getProperty("sun.jnu.encoding"))) {
            System.out.println("note: file names are not UTF-8 in this locale; Unicode names not tested");
            return;
        }
        Path dir = Files.createDirectory(scratch.resolve("names"));
        byte[] oldBytes = "an old file with an emoji name".getBytes(StandardCharsets.US_ASCII);
        byte[] newBytes = "a new file with an emoji name, longer".getBytes(StandardCharsets.US_ASCII);
        String[] names = {"caf\u00e9-\u4e2d", "smile-\ud83d\ude00", "\ud83d\ude00\ud83c\udf89"};
        for (String name : names) {
            Path oldFile = dir.resolve(name + ".old");
            Path newFile = dir.resolve(name + ".new");
            Path patch = dir.resolve(name + ".patch");
            Path rebuilt = dir.resolve(name + ".rebuilt");
            Files.write(oldFile, oldBytes);
            Files.write(newFile, newBytes);
            check(PackJNI.bsdiff(s(oldFile), s(newFile), s(patch)) == 0, name + ": bsdiff");
            check(Files.exists(patch), name + ": patch under the name java.nio reads");
            check(road.apply(s(oldFile), s(rebuilt), s(patch)) == 0, name + ": pack");
            check(Files.exists(rebuilt) && Arrays.equals(Files.readAllBytes(rebuilt), newBytes),
                    name + ": rebuilt under the name java.nio reads");
        }
        // Bad names go to a directory of their own, which must stay empty
        // (deleting it shows that without listing it).
        Path badDir = Files.createDirectory(dir.resolve("bad"));
        Path oldFile = dir.resolve(names[1] + ".old");
        Path patch = dir.resolve(names[1] + ".patch");
        String[] refused = {"nul\u0000inside", "lone-high-\ud83d", "lone-low-\ude00-x", "\ude00\ud83d"};
        for (String bad : refused) {
            String badPath = s(badDir) + "/" + bad;
            check(road.apply(s(oldFile), badPath, s(patch)) == 1, "pack to a bad name");
            check(PackJNI.bsdiff(s(oldFile), s(oldFile), badPath) == 1, "bsdiff to a bad name");
            check(road.apply(badPath, s(dir.resolve("out")), s(patch)) == 1, "pack from a bad name");
        }
        boolean empty;
        try {
            Files.delete(badDir);
            empty = true;
        } catch (java.nio.file.DirectoryNotEmptyException e) {
            empty = false;
        }
        check(empty, "a bad name created a file");
    }

    public static void main(String[] args) throws IOException {
        fixtures = Path.of(args[0]);
        Road[] roads = {PackJNI::pack, PackStreamJNI::pack};
        for (Road r : roads) {
            road = r;
            scratch = Files.createTempDirectory("packjni-test");
            applyFixtures();
            applyFailures();
            nullStrings();
            roundTrips();
            makeHeaderAndFailures();
            unicodeNames();
        }
        System.out.println("java: " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
