// Frozen snapshot of the vendor.vantu.hardware.jov API, checked by the build against the
// sources. Do not edit: change the sources and let the platform write the dumps anew.

package vendor.vantu.hardware.jov;

@VintfStability
interface IJOVCallback {
    oneway void OnJovEvents(in String name, in int arg1, in int arg2, in int[] values);
}
