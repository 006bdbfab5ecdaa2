import com.dranek.net.PackJNI;
import com.dranek.net.PackStreamJNI;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Makes a patch with PackJNI.bsdiff, applies it with PackJNI.pack and, in bounded memory, with
 * PackStreamJNI.pack, and says how long each took.
 */
public final class PackDemo {
    public static void main(String[] args) throws Exception {
        if (args.length != 5) {
            System.err.println("usage: PackDemo OLD NEW PATCH REBUILT STREAMED");
            System.exit(2);
        }
        long start = System.nanoTime();
        int made = PackJNI.bsdiff(args[0], args[1], args[2]);
        long mid = System.nanoTime();
        int applied = PackJNI.pack(args[0], args[3], args[2]);
        long end = System.nanoTime();
        int streamed = PackStreamJNI.pack(args[0], args[4], args[2]);
        long last = System.nanoTime();
        System.out.printf("java: PackJNI.bsdiff -> %d in %.3f s, patch %d bytes%n",
                made, (mid - start) / 1e9, Files.size(Path.of(args[2])));
        System.out.printf("java: PackJNI.pack   -> %d in %.3f s%n", applied, (end - mid) / 1e9);
        System.out.printf("java: PackStreamJNI.pack -> %d in %.3f s%n", streamed, (last - end) / 1e9);
        System.exit(made == 0 && applied == 0 && streamed == 0 ? 0 : 1);
    }
}
