// Frozen snapshot of the vendor.vantu.hardware.jov API, checked by the build against the
// sources. Do not edit: change the sources and let the platform write the dumps anew.

package vendor.vantu.hardware.jov;

import android.hardware.common.fmq.MQDescriptor;
import android.hardware.common.fmq.SynchronizedReadWrite;
import vendor.vantu.hardware.jov.IJOVCallback;

@VintfStability
interface IJOV {
    int SetCallback(in String name, in @nullable IJOVCallback callback);
    int RunCommand(in String caller, in String cmd, in byte[] data, out byte[] output);
    int GetData(in String name, in int arg, out byte[] output);
    int ConfigureFmqSyncInput(in int size, out MQDescriptor<byte, SynchronizedReadWrite> desc);
}
