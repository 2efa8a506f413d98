// The documentation of velatrix.runtime's public names (see common/api_docs.hpp).
#include "common/api_docs.hpp"

namespace runtime {

// Registers the module text and one entry per public name. Each entry is the name, its signature
// text and a one-line summary. The class entries, Velatrix and ThreadSafeAsyncQueue, have an empty
// signature. Dotted names address a member of a class.
void document(pybind11::module_& m) {
    // The signatures here follow the bindings. Velatrix.__init__ and create are keyword-only with
    // the same defaults given in define_construction and define_lifecycle: input_buffer_size 0,
    // model_path None, num_threads 0 and batch_workers 1. push_audio's last_chunk defaults to True
    // as in define_control. When a binding's arguments or defaults change, the matching text must
    // be changed with them.
    vx::document(m, "The synchronous avatar runtime Velatrix: push speech audio and control messages, "
                    "iterate run() for video frames whose mouth follows the speech.", {
        {"Velatrix", "", "Synchronous avatar runtime: loads an .imx model, takes speech audio and control "
                         "messages, and streams video frames whose mouth follows the speech."},
        {"Velatrix.__init__",
         "(self, *, input_buffer_size: int = 0, model_path: str | None = None, num_threads: int = 0, "
         "batch_workers: int = 1) -> None",
         "Build a runtime from the settings, loading the model at model_path when one is given."},
        {"Velatrix.create", "(cls, *, model_path: str | None = None, input_buffer_size: int = 0) -> typing_extensions.Self",
         "Build a runtime with the model at model_path loaded; ValueError without a model."},
        {"Velatrix.set_idle_timeout", "(self, idle_timeout: float) -> None",
         "Seconds the frame loop waits for input before it plays an idle frame."},
        {"Velatrix.set_model", "(self, model_path: str) -> typing_extensions.Self | None",
         "Load the .imx model at model_path in place of the current one; None when it is loaded already."},
        {"Velatrix.load_data", "(self) -> None", "Load the videos of the current model into the frame generator."},
        {"Velatrix.get_first_frame", "(self) -> numpy.ndarray | None",
         "The model's first frame at the output width (BGR), or None without a model."},
        {"Velatrix.get_frame_size", "(self) -> tuple[int, int]",
         "(width, height) of the output frames; ValueError without a model."},
        {"Velatrix.interrupt", "(self) -> None",
         "Drop queued input and end the message in work at its next frame: frames already made still "
         "come, and at most one frame without an image that carries the rest of its audio."},
        {"Velatrix.set_muted", "(self, mute: bool) -> None",
         "Mute (idle frames in place of every message) or unmute the avatar."},
        {"Velatrix.push_audio", "(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None",
         "Queue 16-bit mono PCM at sample_rate; last_chunk=True ends the utterance."},
        {"Velatrix.flush", "(self) -> None", "End the current utterance: play out held audio, then the end-of-speech marker."},
        {"Velatrix.push", "(self, control: velatrix.api.VideoControl) -> None", "Queue one control message."},
        {"Velatrix.run",
         "(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None) "
         "-> typing.Iterator[velatrix.api.VideoFrame]",
         "The frame loop: frames made from queued input, idle frames while there is none."},
        {"Velatrix.process", "(self, control: velatrix.api.VideoControl) -> typing.Iterator[velatrix.api.VideoFrame]",
         "The frames of one control message."},
        {"Velatrix.silent_mel_chunk", "(self) -> numpy.ndarray", "The mel chunk of silence, computed once."},
        {"Velatrix.__del__", "(self) -> None", "Release the model as cleanup() does."},
        {"Velatrix.cleanup", "(self) -> None", "Close the model's readers and drop the model; safe to call again."},
        {"ThreadSafeAsyncQueue", "",
         "First-in first-out queue of control messages, optionally bounded, with blocking put/get for "
         "threads and awaitable aput/aget for coroutines."},
        {"ThreadSafeAsyncQueue.__init__", "(self, maxsize: int = 0, event_loop: asyncio.AbstractEventLoop | None = None) -> None",
         "A queue holding at most maxsize items (0: unbounded)."},
        {"ThreadSafeAsyncQueue.put_nowait", "(self, item: typing.Any) -> None", "Append item at once; queue.Full when full."},
        {"ThreadSafeAsyncQueue.aput",
         "(self, item: typing.Any, block: bool = True, timeout: float | None = None) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "put() for a coroutine: done at once on the loop's thread when there is room; a wait for room "
         "runs on a worker of the loop's default executor, so the loop never blocks."},
        {"ThreadSafeAsyncQueue.put", "(self, item: typing.Any, block: bool = True, timeout: float | None = None) -> None",
         "Append item, waiting for room at most timeout seconds when the queue is full."},
        {"ThreadSafeAsyncQueue.get_nowait", "(self) -> typing.Any", "Remove the oldest item at once; queue.Empty when there is none."},
        {"ThreadSafeAsyncQueue.aget",
         "(self, block: bool = True, timeout: float | None = None) -> typing.Coroutine[typing.Any, typing.Any, typing.Any]",
         "get() for a coroutine: done at once on the loop's thread when an item is there; a wait for one "
         "runs on a worker of the loop's default executor, so the loop never blocks."},
        {"ThreadSafeAsyncQueue.get", "(self, block: bool = True, timeout: float | None = None) -> typing.Any",
         "Remove the oldest item, waiting for one at most timeout seconds."},
        {"ThreadSafeAsyncQueue.task_done", "(self) -> None", "Mark one taken item as processed."},
        {"ThreadSafeAsyncQueue.empty", "(self) -> bool", "Whether no item is held now."},
        {"ThreadSafeAsyncQueue.qsize", "(self) -> int", "The number of items held now."},
        {"ThreadSafeAsyncQueue.set_loop", "(self, loop: asyncio.AbstractEventLoop | None) -> None",
         "The event loop whose default executor serves the waits of aput and aget."},
    });
}

}  // namespace runtime
