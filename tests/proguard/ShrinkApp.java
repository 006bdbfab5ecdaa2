import com.dranek.net.PackJNI;
import com.dranek.net.PackStreamJNI;

/**
 * A small application for the shrinker: makes a patch between two files and
 * applies it, through all three native methods. Exits 0 when all return 0.
 */
public final class ShrinkApp {
    private ShrinkApp() {}

    public static void main(String[] args) {
        if (args.length != 4) {
            System.err.println("usage: ShrinkApp OLD NEW PATCH OUT");
            System.exit(2);
        }
        PatchStep make = new PatchStep("bsdiff", PackJNI.bsdiff(args[0], args[1], args[2]));
        PatchStep apply = new PatchStep("pack", PackJNI.pack(args[0], args[3], args[2]));
        PatchStep stream = new PatchStep("stream", PackStreamJNI.pack(args[0], args[3], args[2]));
        System.out.println(make.describe() + ", " + apply.describe() + ", " + stream.describe());
        System.exit(make.ok() && apply.ok() && stream.ok() ? 0 : 1);
    }
}

/**
 * One call's name and result: a class of the app's own, which the shrinker
 * renames. (No library jars are given to the shrinker, so the app overrides
 * no method of the Java library.)
 */
final class PatchStep {
    private final String name;
    private final int result;

    PatchStep(String name, int result) {
        this.name = name;
        this.result = result;
    }

    boolean ok() {
        return result == 0;
    }

    String describe() {
        return name + " -> " + result;
    }
}
