// The picture: WebCodecs decoding in software (there is no GPU to prefer) from MEDIA_CONFIG's
// avcC record, drawn on a canvas at the picture's visible size (the coded height is padded to
// whole macroblocks). The decoder takes a key frame first after every configure; after a
// decoding error it is rebuilt, a key frame is asked for, and deltas are skipped until it comes.
export class VideoView {
  constructor(canvas, { onNeedKeyframe, onPicture, onError }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false });
    this.onNeedKeyframe = onNeedKeyframe;
    this.onPicture = onPicture;
    this.onError = onError;
    this.decoder = null;
    this.config = null;
    this.waitKey = true;
    this.pictures = 0;
    this.skipped = 0;
    this.errors = 0;
    this.maxQueue = 0;
    this.width = 0;
    this.height = 0;
  }

  static async supported(config) {
    if (typeof VideoDecoder === "undefined") {
      return false;
    }
    const answer = await VideoDecoder.isConfigSupported(VideoView.decoderConfig(config));
    return answer.supported === true;
  }

  static decoderConfig(config) {
    return {
      codec: config.codec,
      description: config.avcc,
      codedWidth: config.width,
      codedHeight: config.height,
      hardwareAcceleration: "prefer-software",
      optimizeForLatency: true,
    };
  }

  configure(config) {
    this.config = config;
    this.rebuild();
  }

  rebuild() {
    if (this.decoder && this.decoder.state !== "closed") {
      this.decoder.close();
    }
    const decoder = new VideoDecoder({
      output: (frame) => this.draw(frame),
      error: (e) => {
        if (decoder !== this.decoder) {
          return;
        }
        this.errors++;
        this.onError?.(e);
        this.rebuild();
        this.onNeedKeyframe();
      },
    });
    decoder.configure(VideoView.decoderConfig(this.config));
    this.decoder = decoder;
    this.waitKey = true;
  }

  decode(sample) {
    if (!this.decoder || this.decoder.state !== "configured") {
      return;
    }
    if (this.waitKey && !sample.isKeyframe) {
      this.skipped++;
      return;
    }
    this.waitKey = false;
    try {
      this.decoder.decode(new EncodedVideoChunk({
        type: sample.isKeyframe ? "key" : "delta",
        timestamp: Number(sample.ptsMicros),
        data: sample.data,
      }));
    } catch (e) {
      this.errors++;
      this.onError?.(e);
      this.rebuild();
      this.onNeedKeyframe();
      return;
    }
    this.maxQueue = Math.max(this.maxQueue, this.decoder.decodeQueueSize);
  }

  queueSize() {
    return this.decoder ? this.decoder.decodeQueueSize : 0;
  }

  draw(frame) {
    try {
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas.width = w;
        this.canvas.height = h;
        this.width = w;
        this.height = h;
      }
      this.ctx.drawImage(frame, 0, 0, w, h);
      this.pictures++;
      this.onPicture?.(frame.timestamp);
    } finally {
      frame.close();
    }
  }

  close() {
    if (this.decoder && this.decoder.state !== "closed") {
      this.decoder.close();
    }
    this.decoder = null;
  }
}
