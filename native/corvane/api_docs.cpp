// The documentation of velatrix.corvane's public names (see common/api_docs.hpp).
#include "common/api_docs.hpp"

namespace corvane {

// Hands vx::document the module's summary and one entry per public name: its dotted name, its
// signature as text, and its summary. The signature texts repeat the defaults that
// define_construction and define_input give the bindings (input_buffer_size 0, output_buffer_size
// 6, load_model False, num_threads 0, batch_workers 1, last_chunk True), so a change to either
// must be made in both.
void document(pybind11::module_& m) {
    // Coroutine methods are spelled as returning typing.Coroutine because the bindings return
    // objects built by coro::coroutine and two_steps, not async functions. set_model's Self
    // matches its second step returning refs[0], the instance. The summaries of push_audio, push
    // and flush describe put_message: one asyncio.sleep(0) turn, then a wait only inside the input
    // buffer's aput. run and start share one parameter list, and the class entry alone has an
    // empty signature.
    vx::document(m, "The asynchronous avatar runtime AsyncVelatrix: coroutines load the model and push input, "
                    "and run() streams frames made on a producer thread.", {
        {"AsyncVelatrix", "",
         "Velatrix for an event loop: coroutines load the model and push input, and run() is an "
         "asynchronous iterator of the frames a producer thread makes."},
        {"AsyncVelatrix.__init__",
         "(self, *, model_path: str | None = None, input_buffer_size: int = 0, output_buffer_size: int = 6, "
         "load_model: bool = False, num_threads: int = 0, batch_workers: int = 1) -> None",
         "Build a runtime without loading a model; await set_model() or use create() to load one."},
        {"AsyncVelatrix.create",
         "(cls, *, model_path: str | None = None, input_buffer_size: int = 0, output_buffer_size: int = 6, "
         "num_threads: int = 0, batch_workers: int = 1) -> typing.Coroutine[typing.Any, typing.Any, typing_extensions.Self]",
         "Build a runtime and load the model at model_path on the default executor (a Lumora model goes "
         "to its own runtime)."},
        {"AsyncVelatrix.set_model",
         "(self, model_path: str | None = None) -> typing.Coroutine[typing.Any, typing.Any, typing_extensions.Self]",
         "Load the .imx model at model_path (default: the constructor's) on the default executor."},
        {"AsyncVelatrix.push_audio",
         "(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "Queue 16-bit mono PCM at sample_rate; last_chunk=True ends the utterance. Lets the event loop "
         "run its other tasks once; waits only for room in a full input buffer."},
        {"AsyncVelatrix.push",
         "(self, control: velatrix.api.VideoControl) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "Queue one control message. Lets the event loop run its other tasks once; waits only for room "
         "in a full input buffer."},
        {"AsyncVelatrix.flush", "(self) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "End the current utterance: play out held audio, then the end-of-speech marker. Lets the event "
         "loop run its other tasks once; waits only for room in a full input buffer."},
        {"AsyncVelatrix.run",
         "(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None, "
         "loop: asyncio.AbstractEventLoop | None = None) -> typing.AsyncGenerator[velatrix.api.VideoFrame, None]",
         "The frames the producer thread makes, starting it when needed; cancelling it stops the runtime."},
        {"AsyncVelatrix.start",
         "(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None, "
         "loop: asyncio.AbstractEventLoop | None = None) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "Start the frame producer thread (nothing when it runs already)."},
        {"AsyncVelatrix.stop", "(self) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "Stop the frame producer and release the model; set_model() and start() again to restart. "
         "Puts waiting for room in the input buffer end with RuntimeError, also before any run."},
        {"AsyncVelatrix.load_data_async", "(self) -> typing.Coroutine[typing.Any, typing.Any, None]",
         "load_data() run on the default executor."},
    });
}

}  // namespace corvane
