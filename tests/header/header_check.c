/* Built once for each C and C++ standard with every warning an error: the
 * public header must compile on its own in each, and its functions must
 * link and run with C linkage from either language. */
#include "kvmp4.h"
#include "kvmp4.h" /* a second inclusion adds nothing */

int main(void)
{
    static KV_VIDEO_INFO video;
    int failures = 0;
    /* The first family's H.264 number is no codec of the second family. */
    video.codec = MP4_VIDEO_H264;
    failures += kv_mp4_set_video(NULL, &video) != MP4_INVALID_HANDLE;
    failures += mp4_close_file(NULL) != MP4_INVALID_HANDLE;
    failures += KVMP4_VERSION_MAJOR < 1;
    return failures;
}
