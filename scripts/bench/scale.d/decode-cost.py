#!/usr/bin/python3
"""The decode cost of a speech model per second of audio, on the calling thread.

    decode-cost.py LIBRARY MODEL_DIR [SECONDS]

Feeds SECONDS (default 60) of the scale benchmark's audio (quiet with a 0.5 s
burst of loud noise every 3 s) to the on-device toolkit in 40 ms pieces, as the
recognition server does (decode while ready, a final at each endpoint), with one
toolkit thread, and prints one JSON line: the audio's length, the CPU time the
decoding took (this process, model loading left out), their ratio, and how many
bursts and finals there were, so a model that should hear the same as another
can be checked to. Run it under `taskset -c N` for one core.

The toolkit's configuration is laid out as the program's declarations
(native/src/audio/sherpa_onnx_api.hpp) lay it out for version 2.0.3.
"""
import ctypes, json, os, random, struct, sys, time

CONFIG_SIZE = 272
RATE = 16000
PIECE = 640  # 40 ms


def audio(seconds, rng):
    """Quiet (about -60 dBFS) with a burst of loud noise at 1.0-1.5 s of every 3 s."""
    out = []
    for i in range(int(seconds * RATE)):
        loud = 1.0 <= (i / RATE) % 3.0 < 1.5
        out.append(rng.uniform(-0.3, 0.3) if loud else rng.uniform(-0.001, 0.001))
    return out


def main():
    library, model = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    lib = ctypes.CDLL(library)
    for name, res, args in [
        ("SherpaOnnxCreateOnlineRecognizer", ctypes.c_void_p, [ctypes.c_void_p]),
        ("SherpaOnnxCreateOnlineStream", ctypes.c_void_p, [ctypes.c_void_p]),
        ("SherpaOnnxOnlineStreamAcceptWaveform", None, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32]),
        ("SherpaOnnxIsOnlineStreamReady", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p]),
        ("SherpaOnnxDecodeOnlineStream", None, [ctypes.c_void_p, ctypes.c_void_p]),
        ("SherpaOnnxGetOnlineStreamResult", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_void_p]),
        ("SherpaOnnxDestroyOnlineRecognizerResult", None, [ctypes.c_void_p]),
        ("SherpaOnnxOnlineStreamIsEndpoint", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p]),
        ("SherpaOnnxOnlineStreamReset", None, [ctypes.c_void_p, ctypes.c_void_p]),
    ]:
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args

    keep = []  # the strings must outlive the configuration

    def text(s):
        b = ctypes.create_string_buffer(s.encode())
        keep.append(b)
        return ctypes.addressof(b)

    c = ctypes.create_string_buffer(CONFIG_SIZE)
    struct.pack_into("ii", c, 0, RATE, 80)
    struct.pack_into("QQQ", c, 8, text(os.path.join(model, "encoder.chunk64.onnx")),
                     text(os.path.join(model, "decoder.chunk64.onnx")), text(os.path.join(model, "joiner.chunk64.onnx")))
    struct.pack_into("Q", c, 8 + 48, text(os.path.join(model, "tokens.txt")))
    struct.pack_into("i", c, 8 + 56, 1)  # num_threads
    struct.pack_into("Q", c, 8 + 64, text("cpu"))
    struct.pack_into("Q", c, 144, text("modified_beam_search"))
    struct.pack_into("iifff", c, 152, 10, 1, 5.0, 0.5, 60.0)
    recognizer = lib.SherpaOnnxCreateOnlineRecognizer(ctypes.addressof(c))
    if not recognizer:
        raise SystemExit("the toolkit refused the model in " + model)
    stream = lib.SherpaOnnxCreateOnlineStream(recognizer)

    samples = audio(seconds, random.Random(7))
    pieces = [(ctypes.c_float * PIECE)(*samples[at:at + PIECE]) for at in range(0, len(samples) - PIECE + 1, PIECE)]
    finals = 0
    started = time.process_time()
    for piece in pieces:
        lib.SherpaOnnxOnlineStreamAcceptWaveform(stream, RATE, piece, PIECE)
        while lib.SherpaOnnxIsOnlineStreamReady(recognizer, stream):
            lib.SherpaOnnxDecodeOnlineStream(recognizer, stream)
        if lib.SherpaOnnxOnlineStreamIsEndpoint(recognizer, stream):
            result = lib.SherpaOnnxGetOnlineStreamResult(recognizer, stream)
            said = ctypes.cast(ctypes.c_void_p.from_address(result).value, ctypes.c_char_p).value if result else b""
            if result:
                lib.SherpaOnnxDestroyOnlineRecognizerResult(result)
            finals += 1 if said else 0
            lib.SherpaOnnxOnlineStreamReset(recognizer, stream)
    cpu = time.process_time() - started
    print(json.dumps({"model": model, "audio_seconds": seconds, "cpu_seconds": round(cpu, 3),
                      "cpu_per_audio_second": round(cpu / seconds, 4), "bursts": int(seconds // 3),
                      "finals": finals}))


if __name__ == "__main__":
    main()
