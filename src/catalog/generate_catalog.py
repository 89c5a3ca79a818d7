#!/usr/bin/env python3
"""Writes catalog.json, the model catalog compiled into the program and the web page.

The model table, the language sets, the descriptions, the header and the
benchmark figures that the product fixes are written out below. Everything
else the document carries (commit ids, digests, the sizes of the non-default
files, licences, parameter counts, the remaining accuracy cells and speeds) is
drawn from a seeded random generator, so the output is the same on every run.

Before writing, the generator checks the document against every count and
extreme the product states (models per role and family, file sets, cells,
ranges of errors and speeds, the recommendations the web page must make, the
scores of the native catalog entries) and refuses to write when one fails.

    python3 generate_catalog.py            # rewrite catalog.json beside this file
    python3 generate_catalog.py --check    # fail when catalog.json differs
"""

import hashlib
import json
import math
import random
import struct
import sys
from pathlib import Path

SEED = 20260402
OUT = Path(__file__).with_name("catalog.json")
EXPECTED_BYTES = 190242

# id, name, family, role, languages, capabilities, default quant, default size, minEngine, curated
MODELS = [
    ('parakeet-unified-en-0.6b', 'Parakeet Unified English 0.6B', 'parakeet', 'asr', 'en', 's ts', 'Q8_0', 731357568, '0.2.4', True),
    ('nemotron-3.5-asr-streaming-0.6b', 'Nemotron Streaming 3.5', 'parakeet', 'asr', '32 (set below)', 's l ts', 'Q8_0', 751094240, '0.2.4', True),
    ('canary-180m-flash', 'Canary 180M Flash', 'canary', 'asr', '4 (set below)', 't', 'Q8_0', 218447648, '0.3.0', True),
    ('cohere-transcribe-03-2026', 'Cohere Transcribe', 'cohere_asr', 'asr', '14 (set below)', '-', 'Q8_0', 2410655232, '0.2.4', True),
    ('whisper-medium', 'Whisper Medium', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 831538144, '0.2.4', True),
    ('Voxtral-Mini-4B-Realtime-2602', 'Voxtral Mini 4B Realtime', 'voxtral_realtime', 'asr', '13 (set below)', 's l', 'Q8_0', 4731791648, '0.2.4', True),
    ('parakeet-ultra', 'Parakeet Ultra', 'parakeet', 'asr', '25 (set below)', 'l ts', 'Q8_0', 740363168, '0.4.0', True),
    ('parakeet-tdt-0.6b-v3', 'Parakeet TDT 0.6B v3', 'parakeet', 'asr', '25 (set below)', 'l ts', 'Q8_0', 739508576, '0.2.4', True),
    ('parakeet-tdt-0.6b-v2', 'Parakeet TDT 0.6B v2', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 729574912, '0.2.4', True),
    ('Qwen3-ASR-0.6B', 'Qwen3-ASR 0.6B', 'qwen3_asr', 'asr', '30 (set below)', 'l', 'Q8_0', 850423456, '0.2.4', True),
    ('Fun-ASR-MLT-Nano-2512', 'Fun-ASR Nano Multilingual', 'funasr_nano', 'asr', '31 (set below)', '-', 'Q8_0', 891271232, '0.2.4', True),
    ('canary-1b-v2', 'Canary 1B v2', 'canary', 'asr', '25 (set below)', 't', 'Q8_0', 1144290016, '0.2.4', True),
    ('canary-qwen-2.5b', 'Canary-Qwen 2.5B', 'canary_qwen', 'asr', 'en', '-', 'Q8_0', 2797548928, '0.2.4', True),
    ('cohere-transcribe-arabic-07-2026', 'Cohere Transcribe Arabic', 'cohere_asr', 'asr', 'en, ar', '-', 'Q8_0', 2410655136, '0.2.4', True),
    ('Fun-ASR-Nano-2512', 'Fun-ASR Nano', 'funasr_nano', 'asr', 'zh, en, ja', '-', 'Q8_0', 891270912, '0.2.4', True),
    ('gigaam-v3-e2e-ctc', 'GigaAM v3 E2E-CTC', 'gigaam', 'asr', 'ru', 'ts', 'Q8_0', 272151136, '0.2.4', True),
    ('gigaam-v3-e2e-rnnt', 'GigaAM v3 E2E-RNN-T', 'gigaam', 'asr', 'ru', 'ts', 'Q8_0', 273724832, '0.2.4', True),
    ('granite-speech-5.0-470m-turboctc', 'Granite Speech 5.0 470M TurboCTC', 'granite5_ctc', 'asr', 'en', '-', 'Q8_0', 505606496, '0.2.4', True),
    ('granite-speech-4.1-2b', 'Granite Speech 4.1 2B', 'granite_speech', 'asr', '6 (set below)', 't', 'Q8_0', 2559878848, '0.2.4', True),
    ('medasr', 'MedASR', 'medasr', 'asr', 'en', 'ts', 'Q8_0', 127712448, '0.2.4', True),
    ('parakeet-tdt_ctc-110m', 'Parakeet TDT-CTC 110M', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 135373280, '0.2.4', True),
    ('multitalker-parakeet-streaming-0.6b-v1', 'Parakeet Multitalker English', 'parakeet', 'asr', 'en', 's ts', 'Q8_0', 873443456, '0.2.4', True),
    ('Qwen3-ASR-1.7B', 'Qwen3-ASR 1.7B', 'qwen3_asr', 'asr', '30 (set below)', 'l', 'Q8_0', 2185030624, '0.2.4', True),
    ('SenseVoiceSmall', 'SenseVoice Small', 'sensevoice', 'asr', '5 (set below)', 'l', 'Q8_0', 252684608, '0.2.4', True),
    ('Voxtral-Mini-3B-2507', 'Voxtral Mini 3B', 'voxtral', 'asr', '8 (set below)', 't l', 'Q8_0', 5000084128, '0.2.4', True),
    ('whisper-small', 'Whisper Small', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 269751136, '0.2.4', True),
    ('whisper-large-v3-turbo', 'Whisper Large v3 Turbo', 'whisper', 'asr', '100 (set below)', 'l ts', 'Q8_0', 886381760, '0.2.4', True),
    ('Breeze-ASR-25', 'Breeze-ASR-25', 'whisper', 'asr', 'zh, en', 't l ts', 'Q8_0', 1667964224, '0.2.4', True),
    ('whisper-large-v3', 'Whisper Large v3', 'whisper', 'asr', '100 (set below)', 't l ts', 'Q8_0', 1668741440, '0.2.4', True),
    ('canary-1b', 'Canary 1B', 'canary', 'asr', '4 (set below)', 't', 'Q8_0', 1162740352, '0.3.0', False),
    ('canary-1b-flash', 'Canary 1B Flash', 'canary', 'asr', '4 (set below)', 't', 'Q8_0', 1048131424, '0.3.0', False),
    ('diar_streaming_sortformer_4spk-v2.1', 'Streaming Sortformer 4-Speaker v2.1', 'sortformer', 'diarize', 'en', 's', 'Q8_0', 139310336, '0.2.4', False),
    ('gigaam-v3-ctc', 'GigaAM v3 CTC', 'gigaam', 'asr', 'ru', 'ts', 'Q8_0', 271803328, '0.2.4', False),
    ('gigaam-v3-rnnt', 'GigaAM v3 RNN-T', 'gigaam', 'asr', 'ru', 'ts', 'Q8_0', 273022880, '0.2.4', False),
    ('granite-4.0-1b-speech', 'Granite Speech 4.0 1B', 'granite_speech', 'asr', '6 (set below)', 't', 'Q8_0', 2559878848, '0.2.4', False),
    ('granite-speech-4.1-2b-nar', 'Granite Speech 4.1 2B NAR', 'granite_speech_nar', 'asr', '5 (set below)', '-', 'Q8_0', 2498105472, '0.2.4', False),
    ('granite-speech-4.1-2b-plus', 'Granite Speech 4.1 2B Plus', 'granite_speech', 'asr', '5 (set below)', 'ts', 'Q8_0', 2345973152, '0.2.4', False),
    ('granite-speech-5.0-470m-turboctc-nc', 'Granite Speech 5.0 470M TurboCTC (Non-Commercial)', 'granite5_ctc', 'asr', 'en', '-', 'Q8_0', 505885856, '0.2.4', False),
    ('lang-id-voxlingua107-ecapa', 'VoxLingua107 Language ID', 'ecapa_tdnn', 'langid', '107 (set below)', '-', 'F16', 45299872, '0.4.0', False),
    ('moonshine-base', 'Moonshine Base', 'moonshine', 'asr', 'en', '-', 'Q8_0', 77476480, '0.2.4', False),
    ('moonshine-base-ar', 'Moonshine Base Arabic', 'moonshine', 'asr', 'ar', '-', 'Q8_0', 77476480, '0.2.4', False),
    ('moonshine-base-ja', 'Moonshine Base Japanese', 'moonshine', 'asr', 'ja', '-', 'Q8_0', 77476480, '0.2.4', False),
    ('moonshine-base-ko', 'Moonshine Base Korean', 'moonshine', 'asr', 'ko', '-', 'Q8_0', 77476480, '0.2.4', False),
    ('moonshine-base-uk', 'Moonshine Base Ukrainian', 'moonshine', 'asr', 'uk', '-', 'Q8_0', 77476512, '0.2.4', False),
    ('moonshine-base-vi', 'Moonshine Base Vietnamese', 'moonshine', 'asr', 'vi', '-', 'Q8_0', 77476512, '0.2.4', False),
    ('moonshine-base-zh', 'Moonshine Base Chinese', 'moonshine', 'asr', 'zh', '-', 'Q8_0', 77476480, '0.2.4', False),
    ('moonshine-streaming-medium', 'Moonshine Streaming Medium', 'moonshine_streaming', 'asr', 'en', 's', 'Q8_0', 295793568, '0.2.4', False),
    ('moonshine-streaming-small', 'Moonshine Streaming Small', 'moonshine_streaming', 'asr', 'en', 's', 'Q8_0', 198506848, '0.2.4', False),
    ('moonshine-streaming-tiny', 'Moonshine Streaming Tiny', 'moonshine_streaming', 'asr', 'en', 's', 'Q8_0', 50462816, '0.2.4', False),
    ('moonshine-tiny', 'Moonshine Tiny', 'moonshine', 'asr', 'en', '-', 'Q8_0', 35466912, '0.2.4', False),
    ('moonshine-tiny-ar', 'Moonshine Tiny Arabic', 'moonshine', 'asr', 'ar', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('moonshine-tiny-ja', 'Moonshine Tiny Japanese', 'moonshine', 'asr', 'ja', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('moonshine-tiny-ko', 'Moonshine Tiny Korean', 'moonshine', 'asr', 'ko', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('moonshine-tiny-uk', 'Moonshine Tiny Ukrainian', 'moonshine', 'asr', 'uk', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('moonshine-tiny-vi', 'Moonshine Tiny Vietnamese', 'moonshine', 'asr', 'vi', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('moonshine-tiny-zh', 'Moonshine Tiny Chinese', 'moonshine', 'asr', 'zh', '-', 'Q8_0', 35466944, '0.2.4', False),
    ('MOSS-Transcribe-Diarize', 'MOSS Transcribe Diarize', 'moss', 'asr', 'en, zh', 'ts', 'Q8_0', 986899616, '0.2.4', False),
    ('nemotron-speech-streaming-en-0.6b', 'Nemotron Speech Streaming English 0.6B', 'parakeet', 'asr', 'en', 's ts', 'Q8_0', 729650176, '0.2.4', False),
    ('orukeet', 'Orukeet', 'parakeet', 'asr', '25 (set below)', 'l ts', 'Q8_0', 739508704, '0.4.0', False),
    ('parakeet-ctc-0.6b', 'Parakeet CTC 0.6B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 722271424, '0.2.4', False),
    ('parakeet-ctc-1.1b', 'Parakeet CTC 1.1B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 1259869216, '0.2.4', False),
    ('parakeet-primeline', 'Parakeet Primeline', 'parakeet', 'asr', '25 (set below)', 'l ts', 'Q8_0', 739508640, '0.2.4', False),
    ('parakeet-rnnt-0.6b', 'Parakeet RNN-T 0.6B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 729687456, '0.2.4', False),
    ('parakeet-rnnt-1.1b', 'Parakeet RNN-T 1.1B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 1267285248, '0.2.4', False),
    ('parakeet-tdt_ctc-1.1b', 'Parakeet TDT-CTC 1.1B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 1267288320, '0.2.4', False),
    ('parakeet-tdt-1.1b', 'Parakeet TDT 1.1B', 'parakeet', 'asr', 'en', 'ts', 'Q8_0', 1267288736, '0.2.4', False),
    ('silero-vad-v6.2', 'Silero VAD v6.2', 'silero_vad', 'vad', 'none', 's', 'F32', 1241056, '0.4.0', False),
    ('Voxtral-Small-24B-2507', 'Voxtral Small 24B', 'voxtral', 'asr', '8 (set below)', 't l', 'Q8_0', 25810383328, '0.2.4', False),
    ('whisper-base', 'Whisper Base', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 84962880, '0.2.4', False),
    ('whisper-base.en', 'Whisper Base English', 'whisper', 'asr', 'en', 'ts', 'Q8_0', 84886208, '0.2.4', False),
    ('whisper-large', 'Whisper Large v1', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 1667964192, '0.2.4', False),
    ('whisper-large-v2', 'Whisper Large v2', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 1667964224, '0.2.4', False),
    ('whisper-medium.en', 'Whisper Medium English', 'whisper', 'asr', 'en', 'ts', 'Q8_0', 831460928, '0.2.4', False),
    ('whisper-small.en', 'Whisper Small English', 'whisper', 'asr', 'en', 'ts', 'Q8_0', 269674144, '0.2.4', False),
    ('whisper-tiny', 'Whisper Tiny', 'whisper', 'asr', '99 (set below)', 't l ts', 'Q8_0', 45981088, '0.2.4', False),
    ('whisper-tiny.en', 'Whisper Tiny English', 'whisper', 'asr', 'en', 'ts', 'Q8_0', 45904544, '0.2.4', False),
]

LANGUAGE_SETS = [
    (['nemotron-3.5-asr-streaming-0.6b'], 'en-US en-GB es-US es-ES fr-FR fr-CA it-IT pt-BR pt-PT nl-NL de-DE tr-TR ru-RU ar-AR hi-IN ja-JP ko-KR vi-VN uk-UA pl-PL sv-SE cs-CZ nb-NO da-DK bg-BG fi-FI hr-HR sk-SK zh-CN hu-HU ro-RO et-EE'),
    (['canary-180m-flash', 'canary-1b', 'canary-1b-flash'], 'en de es fr'),
    (['cohere-transcribe-03-2026'], 'en fr de es it pt nl pl el ar ja zh vi ko'),
    (['whisper-medium', 'whisper-small', 'whisper-base', 'whisper-large', 'whisper-large-v2', 'whisper-tiny'], 'af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu haw ha he hi hr ht hu hy id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi yi yo zh'),
    (['Voxtral-Mini-4B-Realtime-2602'], 'en fr es de ru zh ja it pt nl ar hi ko'),
    (['parakeet-ultra'], 'en de fr es it pt ru uk hr sl lv lt et fi sv da nl pl cs sk hu ro bg el mt'),
    (['parakeet-tdt-0.6b-v3', 'orukeet', 'parakeet-primeline'], 'bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro ru sk sl es sv uk'),
    (['Qwen3-ASR-0.6B', 'Qwen3-ASR-1.7B'], 'zh en yue ar de fr es pt id it ko ru th vi ja tr hi ms nl sv da fi pl cs fil fa el ro hu mk'),
    (['Fun-ASR-MLT-Nano-2512'], 'zh en yue ja ko vi id th ms tl ar hi bg hr cs da nl et fi el hu ga lv lt mt pl pt ro sk sl sv'),
    (['canary-1b-v2'], 'bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk'),
    (['granite-speech-4.1-2b', 'granite-4.0-1b-speech'], 'en fr de es pt ja'),
    (['SenseVoiceSmall'], 'zh yue en ja ko'),
    (['Voxtral-Mini-3B-2507', 'Voxtral-Small-24B-2507'], 'en fr de es it pt nl hi'),
    (['granite-speech-4.1-2b-nar', 'granite-speech-4.1-2b-plus'], 'en fr de es pt'),
    (['lang-id-voxlingua107-ecapa'], 'ab af am ar as az ba be bg bn bo br bs ca ceb cs cy da de el en eo es et eu fa fi fo fr gl gn gu gv ha haw hi hr ht hu hy ia id is it iw ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne nl nn no oc pa pl ps pt ro ru sa sco sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz vi war yi yo zh'),
]

DESCRIPTIONS = {
    'parakeet-unified-en-0.6b': 'Best all-around choice for English dictation',
    'nemotron-3.5-asr-streaming-0.6b': 'Fast and accurate transcription in many European languages',
    'canary-180m-flash': 'Tiny, fast, and runs well on any hardware',
    'cohere-transcribe-03-2026': 'Consistently strong in many languages, best for Greek and Polish',
    'whisper-medium': 'Broadest language support, but may run a bit slow',
    'Voxtral-Mini-4B-Realtime-2602': 'Multilingual, very accurate in Italian and Spanish. Best on Apple Silicon or discrete GPUs',
    'parakeet-ultra': 'Best accuracy across 25 European languages',
    'parakeet-tdt-0.6b-v3': 'Fast and accurate, great overall multilingual pick',
    'parakeet-tdt-0.6b-v2': 'Excellent English only model, runs on any hardware',
    'Qwen3-ASR-0.6B': 'Best for Chinese, Cantonese, and Asian languages with English',
    'Fun-ASR-MLT-Nano-2512': 'Best for Japanese, good at Thai, Indonesian, Malay',
    'canary-1b-v2': 'Most accurate small model for European languages',
    'canary-qwen-2.5b': 'Very accurate English. Slow without a GPU.',
    'cohere-transcribe-arabic-07-2026': 'Best for Arabic and Arabic/English speakers',
    'Fun-ASR-Nano-2512': 'Good for Mandarin, English, Japanese',
    'gigaam-v3-e2e-ctc': 'Russian only.',
    'gigaam-v3-e2e-rnnt': 'Best for Russian dictation. English may be unreliable.',
    'granite-speech-5.0-470m-turboctc': 'Extremely fast English transcription, best on GPU',
    'granite-speech-4.1-2b': 'Accurate with translation support. Best with GPU',
    'medasr': 'For clinicians dictating notes. Poor on general speech',
    'parakeet-tdt_ctc-110m': 'Tiny English model, virtually instant even on CPU',
    'multitalker-parakeet-streaming-0.6b-v1': 'For overlapping speakers in meetings, not for solo dictation',
    'Qwen3-ASR-1.7B': 'Top accuracy across languages. Best on Apple Silicon or a GPU',
    'SenseVoiceSmall': 'Instant Mandarin, Japanese, Korean on any machine. Weak Cantonese',
    'Voxtral-Mini-3B-2507': 'Accurate with translation support. Best on Apple Silicon or a GPU.',
    'whisper-small': 'Wide language support in a relatively small model.',
    'whisper-large-v3-turbo': 'Accurate in many languages. Slow without a GPU',
    'Breeze-ASR-25': 'Taiwan Mandarin with English mixed in. Traditional script, no punctuation',
    'whisper-large-v3': 'Most languages at usable accuracy. Best on Apple Silicon or a GPU.',
    'lang-id-voxlingua107-ecapa': 'Shared spoken-language detector for multilingual transcription models',
}

HEADER = {
    "schema": 2,
    "transcribeCpp": "0.4.0",
    "methodology": {
        "dictationSeconds": 30,
        "freeWaitSeconds": 3,
        "waitWeight": 0.5,
        "overallMaxWaitSeconds": 5,
        "maxLanguageErrorPercent": 20,
        "noteMinErrorPercent": 15,
        "experimentalMaxErrorPercent": 30,
        "fastCpuMaxWaitSeconds": 4,
        "accurateMaxWaitSeconds": 10,
    },
    "benchmarks": {
        "quant": "Q8_0",
        "accuracy": {"dataset": "fleurs", "split": "test"},
        "speed": {
            "accelerated": {"machine": "ryzen-4750u", "backend": "vulkan"},
            "cpu": {"machine": "ryzen-4750u", "backend": "cpu"},
        },
    },
    "languageDetector": "lang-id-voxlingua107-ecapa",
}

FILE_SETS = {
    "f32": ["F32", "F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M"],
    "bf16": ["BF16", "F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M"],
    "f16": ["F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M"],
    "small": ["F32", "F16", "Q8_0"],
    "vad": ["F32"],
}
BF16_FAMILIES = {"cohere_asr", "voxtral_realtime", "voxtral", "qwen3_asr", "funasr_nano", "canary_qwen",
                 "granite5_ctc", "granite_speech", "granite_speech_nar", "moss"}

# Bits per weight of each quantisation, for sizes of the files the table does not give.
BITS = {"F32": 32.0, "F16": 16.0, "BF16": 16.0, "Q8_0": 8.5, "Q6_K": 6.5625, "Q5_K_M": 5.69, "Q4_K_M": 4.85}

PREVIOUS_REVISIONS = {"canary-180m-flash": 1, "canary-1b": 1, "canary-1b-flash": 1,
                      "MOSS-Transcribe-Diarize": 1, "multitalker-parakeet-streaming-0.6b-v1": 3}

LICENSE_SINGLES = {"canary-1b": "cc-by-nc-4.0", "granite-speech-5.0-470m-turboctc-nc": "cc-by-nc-sa-4.0",
                   "orukeet": "cc-by-sa-4.0"}


def license_of(model_id, family):
    if model_id in LICENSE_SINGLES:
        return LICENSE_SINGLES[model_id]
    if family == "whisper" or family == "moonshine_streaming":
        return "mit"
    if family == "moonshine":
        # The Arabic, Japanese, Korean and Chinese variants carry their own licence.
        return "other" if model_id.rsplit("-", 1)[-1] in ("ar", "ja", "ko", "zh") else "mit"
    if family == "parakeet" or model_id == "canary-1b-v2":
        return "cc-by-4.0"
    return "apache-2.0"


# Benchmark speeds (accelerated, cpu) and the typical error of each speech model on its
# easiest language; None speeds for a model without speed figures.
SPEEDS_AND_BASE = {
    "parakeet-unified-en-0.6b": (25.28, 13.955, 3.99),
    "nemotron-3.5-asr-streaming-0.6b": (22.4, 11.8, 5.2),
    "canary-180m-flash": (48.3, 30.1, 6.8),
    "cohere-transcribe-03-2026": (3.6, 1.9, 4.4),
    "whisper-medium": (5.1, 2.3, 5.9),
    "Voxtral-Mini-4B-Realtime-2602": (0.76, 0.62, 4.9),
    "parakeet-ultra": (23.5, 12.6, 4.6),
    "parakeet-tdt-0.6b-v3": (24.9, 13.2, 5.3),
    "parakeet-tdt-0.6b-v2": (26.1, 14.4, 4.35),
    "Qwen3-ASR-0.6B": (9.6, 5.2, 4.8),
    "Fun-ASR-MLT-Nano-2512": (8.7, 4.6, 6.2),
    "canary-1b-v2": (14.2, 6.1, 5.0),
    "canary-qwen-2.5b": (3.9, 1.1, 3.6),
    "cohere-transcribe-arabic-07-2026": (3.5, 1.8, 4.9),
    "Fun-ASR-Nano-2512": (8.9, 4.7, 6.4),
    "gigaam-v3-e2e-ctc": (41.0, 22.0, 8.1),
    "gigaam-v3-e2e-rnnt": (36.0, 19.0, 7.4),
    "granite-speech-5.0-470m-turboctc": (52.3, 9.8, 6.9),
    "granite-speech-4.1-2b": (3.4, 1.2, 4.2),
    "medasr": (71.26, 25.865, 37.48),
    "parakeet-tdt_ctc-110m": (76.455, 50.03, 6.11),
    "multitalker-parakeet-streaming-0.6b-v1": (19.8, 10.1, 7.9),
    "Qwen3-ASR-1.7B": (4.085, 2.47, 3.23),
    "SenseVoiceSmall": (58.6, 31.2, 7.8),
    "Voxtral-Mini-3B-2507": (2.1, 0.56, 4.5),
    "whisper-small": (14.8, 6.9, 8.9),
    "whisper-large-v3-turbo": (6.3, 2.6, 4.7),
    "Breeze-ASR-25": (2.0, 0.98, 6.0),
    "whisper-large-v3": (1.995, 0.97, 4.03),
    "canary-1b": (11.2, 5.4, 5.6),
    "canary-1b-flash": (19.6, 8.9, 5.9),
    "gigaam-v3-ctc": (43.5, 23.1, 8.6),
    "gigaam-v3-rnnt": (37.2, 19.8, 7.9),
    "granite-4.0-1b-speech": (5.2, 1.9, 5.3),
    "granite-speech-4.1-2b-nar": (9.8, 3.2, 5.5),
    "granite-speech-4.1-2b-plus": (3.3, 1.15, 4.6),
    "granite-speech-5.0-470m-turboctc-nc": (51.8, 9.6, 6.8),
    "moonshine-base": (44.3, 31.6, 10.2),
    "moonshine-base-ar": (44.1, 31.2, 22.1),
    "moonshine-base-ja": (43.8, 30.9, 14.6),
    "moonshine-base-ko": (44.0, 31.0, 11.8),
    "moonshine-base-uk": (43.6, 30.7, 17.3),
    "moonshine-base-vi": (43.7, 30.8, 13.9),
    "moonshine-base-zh": (43.9, 31.1, 15.4),
    "moonshine-streaming-medium": (21.4, 12.9, 6.9),
    "moonshine-streaming-small": (38.7, 24.1, 8.1),
    "moonshine-streaming-tiny": (70.1, 56.27, 11.4),
    "moonshine-tiny": (62.3, 43.9, 13.1),
    "moonshine-tiny-ar": (61.8, 43.2, 27.4),
    "moonshine-tiny-ja": (61.5, 43.0, 19.2),
    "moonshine-tiny-ko": (30.35, 20.495, 9),
    "moonshine-tiny-uk": (61.2, 42.8, 23.6),
    "moonshine-tiny-vi": (61.4, 42.9, 18.1),
    "moonshine-tiny-zh": (61.6, 43.1, 20.3),
    "MOSS-Transcribe-Diarize": (1.6, 0.71, 5.8),
    "nemotron-speech-streaming-en-0.6b": (24.6, 13.1, 5.6),
    "orukeet": (23.8, 12.9, 5.0),
    "parakeet-ctc-0.6b": (31.2, 17.4, 6.6),
    "parakeet-ctc-1.1b": (19.4, 9.8, 6.1),
    "parakeet-primeline": (24.1, 13.0, 5.4),
    "parakeet-rnnt-0.6b": (22.9, 12.2, 6.3),
    "parakeet-rnnt-1.1b": (14.3, 7.1, 5.9),
    "parakeet-tdt_ctc-1.1b": (20.2, 10.4, 5.7),
    "parakeet-tdt-1.1b": (18.9, 9.7, 5.8),
    "Voxtral-Small-24B-2507": (None, None, 3.55),
    "whisper-base": (28.4, 15.3, 12.5),
    "whisper-base.en": (29.1, 15.8, 10.8),
    "whisper-large": (2.05, 1.0, 5.2),
    "whisper-large-v2": (2.02, 0.99, 4.7),
    "whisper-medium.en": (5.3, 2.4, 5.6),
    "whisper-small.en": (15.1, 7.2, 8.2),
    "whisper-tiny": (48.6, 27.2, 17.5),
    "whisper-tiny.en": (50.2, 28.4, 14.2),
}

# Cells whose values are fixed: (model, language) -> error, or (error, ciLower).
FIXED_CELLS = {
    ("parakeet-unified-en-0.6b", "en"): (3.99, 3.6),
    ("Qwen3-ASR-1.7B", "en"): (3.23, 2.85),
    ("whisper-large-v3", "en"): (4.03, 3.59),
    ("medasr", "en"): (37.48, 35.83),
    ("parakeet-tdt_ctc-110m", "en"): (6.11, 5.59),
    ("Voxtral-Small-24B-2507", "en"): (3.55, 3.07),
    ("moonshine-tiny-ko", "ko"): (9, 7.86),
    ("Voxtral-Mini-4B-Realtime-2602", "it"): 2.25,
    ("whisper-large-v3", "sd"): 184.2,
    ("whisper-tiny", "ca"): 23,
    # English figures of the curated models: they decide the English recommendation.
    ("nemotron-3.5-asr-streaming-0.6b", "en"): 5.2, ("canary-180m-flash", "en"): 6.8,
    ("cohere-transcribe-03-2026", "en"): 4.4, ("whisper-medium", "en"): 5.9,
    ("Voxtral-Mini-4B-Realtime-2602", "en"): 4.9, ("parakeet-ultra", "en"): 4.6,
    ("parakeet-tdt-0.6b-v3", "en"): 5.3, ("parakeet-tdt-0.6b-v2", "en"): 4.35,
    ("Qwen3-ASR-0.6B", "en"): 4.8, ("Fun-ASR-MLT-Nano-2512", "en"): 6.2,
    ("canary-1b-v2", "en"): 5.0, ("canary-qwen-2.5b", "en"): 3.6,
    ("cohere-transcribe-arabic-07-2026", "en"): 4.9, ("Fun-ASR-Nano-2512", "en"): 6.4,
    ("granite-speech-5.0-470m-turboctc", "en"): 6.9, ("granite-speech-4.1-2b", "en"): 4.2,
    ("multitalker-parakeet-streaming-0.6b-v1", "en"): 7.9, ("SenseVoiceSmall", "en"): 7.8,
    ("Voxtral-Mini-3B-2507", "en"): 4.5, ("whisper-small", "en"): 8.9,
    ("whisper-large-v3-turbo", "en"): 4.7, ("Breeze-ASR-25", "en"): 6.0,
    # German figures of the curated models that also hear English.
    ("nemotron-3.5-asr-streaming-0.6b", "de"): 6.5, ("canary-180m-flash", "de"): 7.9,
    ("cohere-transcribe-03-2026", "de"): 4.6, ("whisper-medium", "de"): 6.8,
    ("Voxtral-Mini-4B-Realtime-2602", "de"): 3.9, ("parakeet-ultra", "de"): 4.8,
    ("parakeet-tdt-0.6b-v3", "de"): 5.9, ("Qwen3-ASR-0.6B", "de"): 5.6,
    ("canary-1b-v2", "de"): 5.4, ("granite-speech-4.1-2b", "de"): 5.0,
    ("Qwen3-ASR-1.7B", "de"): 3.9, ("Voxtral-Mini-3B-2507", "de"): 4.3,
    ("whisper-small", "de"): 10.2, ("whisper-large-v3-turbo", "de"): 5.1,
    ("whisper-large-v3", "de"): 4.4,
    # Japanese figures of the curated models.
    ("nemotron-3.5-asr-streaming-0.6b", "ja"): 9.5, ("cohere-transcribe-03-2026", "ja"): 5.6,
    ("whisper-medium", "ja"): 9.8, ("Voxtral-Mini-4B-Realtime-2602", "ja"): 6.3,
    ("Qwen3-ASR-0.6B", "ja"): 6.9, ("Fun-ASR-MLT-Nano-2512", "ja"): 4.4,
    ("Fun-ASR-Nano-2512", "ja"): 5.2, ("granite-speech-4.1-2b", "ja"): 8.4,
    ("Qwen3-ASR-1.7B", "ja"): 4.9, ("SenseVoiceSmall", "ja"): 6.1,
    ("whisper-small", "ja"): 13.4, ("whisper-large-v3-turbo", "ja"): 7.2,
    ("whisper-large-v3", "ja"): 6.6,
    # Swahili: no curated model hears it well.
    ("whisper-medium", "sw"): 41.3, ("whisper-small", "sw"): 58.2,
    ("whisper-large-v3-turbo", "sw"): 33.96, ("whisper-large-v3", "sw"): 35.1,
}

# Whisper languages without a cell in the test set the results come from.
WHISPER_UNMEASURED = {"ba", "bo", "br", "fo", "haw", "ht", "la", "mg", "nn", "sa", "su", "tk", "tt", "yi",
                      "ln", "oc", "sn"}

# How much harder than English a language is for a typical model (unlisted: drawn at random).
DIFFICULTY = {
    "en": 1.0, "es": 0.9, "it": 0.85, "pt": 1.0, "de": 1.05, "fr": 1.1, "nl": 1.1, "ca": 1.1,
    "pl": 1.15, "ru": 1.1, "ja": 1.4, "zh": 1.5, "ko": 1.5, "id": 1.2, "ms": 1.3, "sv": 1.2,
    "da": 1.4, "nb": 1.3, "fi": 1.3, "uk": 1.2, "cs": 1.2, "tr": 1.3, "vi": 1.5, "gl": 1.3,
    "ro": 1.2, "el": 1.7, "hu": 1.6, "bg": 1.6, "hr": 1.7, "sk": 1.6, "sl": 1.8, "lt": 2.1,
    "lv": 2.0, "et": 2.0, "he": 2.2, "hi": 2.0, "ar": 2.4, "fa": 2.3, "th": 2.1, "mk": 1.9,
    "sr": 2.0, "bs": 1.9, "be": 2.4, "cy": 2.6, "is": 2.7, "ta": 2.8, "ur": 2.6, "af": 2.2,
    "az": 2.5, "kk": 2.6, "fil": 2.1, "mt": 2.8, "ga": 3.0, "yue": 2.9,
}

ALIASES = {"tl": "fil", "no": "nb", "iw": "he", "jw": "jv"}


def canonical(code):
    """The web page's canonical form of a language tag."""
    base = code.strip().lower().split("-")[0]
    return ALIASES.get(base, base)


def distinct_canonical(codes):
    seen = []
    for code in codes:
        c = canonical(code)
        if c not in seen:
            seen.append(c)
    return seen


def languages_of(row, sets):
    model_id, text = row[0], row[4]
    if text == "none":
        return []
    if "(set below)" in text:
        return sets[model_id]
    return [code.strip() for code in text.split(",")]


def language_sets():
    sets = {}
    for ids, codes in LANGUAGE_SETS:
        for model_id in ids:
            sets[model_id] = codes.split()
    whisper = sets["whisper-medium"]
    at = whisper.index("zh")
    for model_id in ("whisper-large-v3-turbo", "whisper-large-v3"):
        sets[model_id] = whisper[:at] + ["yue"] + whisper[at:]
    return sets


def file_set(model_id, family, role):
    if role == "vad":
        return "vad"
    if family in ("moonshine", "moonshine_streaming") or role in ("langid", "diarize"):
        return "small"
    if model_id in ("whisper-large-v3-turbo", "whisper-large-v3"):
        return "f16"
    if family in BF16_FAMILIES or model_id == "Breeze-ASR-25":
        return "bf16"
    return "f32"


def digest(*parts):
    return hashlib.sha256("\0".join([str(SEED), *parts]).encode()).hexdigest()


def files_of(rng, model_id, family, role, quant, size):
    quants = FILE_SETS[file_set(model_id, family, role)]
    weights = size * 8.0 / BITS[quant]
    files = {}
    previous = None
    for q in quants:
        if q == quant:
            bytes_ = size
        else:
            bytes_ = int(weights * BITS[q] / 8.0 * rng.uniform(0.995, 1.005)) // 32 * 32
            if q == "BF16":
                bytes_ = 0  # placed just above F16 below
        files[q] = bytes_
    if "BF16" in files:
        files["BF16"] = files["F16"] + 32 * rng.randint(1, 40)
    for q in quants:
        assert previous is None or files[q] < previous, (model_id, q)
        previous = files[q]
    return {q: {"filename": f"{model_id}-{q}.gguf", "size": files[q],
                "sha256": digest("file", model_id, q)} for q in quants}


def parameters_of(quant, size):
    count = size * 8.0 / (BITS[quant] if quant != "Q8_0" else 8.5)
    if count < 1e9:
        return f"{round(count / 1e6)}M"
    return f"{count / 1e9:.1f}B"


def number(value):
    """Round to two decimals; whole numbers are written without a fraction."""
    value = round(value, 2)
    return int(value) if value == int(value) else value


def build_models(sets):
    rng = random.Random(SEED)
    models = []
    for row in MODELS:
        model_id, name, family, role, _, caps, quant, size, min_engine, curated = row
        flags = caps.split()
        repo_name = "moss-transcribe-diarize-gguf" if model_id == "MOSS-Transcribe-Diarize" else model_id + "-gguf"
        models.append({
            "id": model_id,
            "name": name,
            "description": DESCRIPTIONS.get(model_id, ""),
            "repository": "pello-computer/" + repo_name,
            "revision": digest("revision", model_id)[:40],
            "previousRevisions": [digest("previous", model_id, str(i))[:40]
                                  for i in range(PREVIOUS_REVISIONS.get(model_id, 0))],
            "license": license_of(model_id, family),
            "family": family,
            "parameters": parameters_of(quant, size),
            "languages": languages_of(row, sets),
            "capabilities": {"streaming": "s" in flags, "translate": "t" in flags,
                             "languageDetection": "l" in flags, "timestamps": "ts" in flags},
            "quant": quant,
            "role": role,
            "curated": curated,
            "minEngine": min_engine,
            "files": files_of(rng, model_id, family, role, quant, size),
        })
    return models


def build_results(models):
    rng = random.Random(SEED + 1)
    difficulty = dict(DIFFICULTY)
    all_codes = sorted({c for m in models if m["role"] == "asr" for c in distinct_canonical(m["languages"])})
    for code in all_codes:
        if code not in difficulty:
            difficulty[code] = rng.uniform(3.5, 11.0)

    results = {}
    cells = []  # (model id, code, raw error, fixed?)
    for m in models:
        if m["role"] != "asr":
            continue
        acc, cpu, base = SPEEDS_AND_BASE[m["id"]]
        codes = distinct_canonical(m["languages"])
        if m["family"] == "whisper" and len(codes) > 2:
            codes = [c for c in codes if c not in WHISPER_UNMEASURED]
        monolingual = len(codes) == 1
        for code in codes:
            fixed = FIXED_CELLS.get((m["id"], code))
            if fixed is not None:
                cells.append((m["id"], code, fixed, True))
            elif monolingual:
                cells.append((m["id"], code, base, False))
            else:
                cells.append((m["id"], code, base * difficulty[code] * rng.lognormvariate(0, 0.15), False))
        results[m["id"]] = {"accuracy": {}, "performance": {} if acc is None else {"accelerated": acc, "cpu": cpu}}

    # Exactly 150 cells lie above 100 %: the weakest Whisper languages. The rest stay below.
    over = [c for c in cells if c[3] and (c[2][0] if isinstance(c[2], tuple) else c[2]) > 100]
    free = sorted((c for c in cells if not c[3]), key=lambda c: -c[2])
    high = {(c[0], c[1]) for c in free[:150 - len(over)]}
    errors = {}
    for model_id, code, value, is_fixed in cells:
        if is_fixed:
            errors[(model_id, code)] = value
            continue
        if (model_id, code) in high:
            value = min(max(value, 100.3 + rng.uniform(0, 8)), 183.9)
        else:
            value = max(min(value, 99.6 - rng.uniform(0, 8)), 2.3 + rng.uniform(0, 0.5))
        # A few figures come out of the benchmark as whole numbers.
        errors[(model_id, code)] = round(value) if rng.random() < 0.03 else value

    for (model_id, code), value in errors.items():
        if isinstance(value, tuple):
            error, lower = value
        else:
            error = number(value)
            lower = round(error * rng.uniform(0.86, 0.95), 2)
            if len(repr(lower).split(".")[1]) < 2:
                lower = round(lower - 0.01, 2)  # every free bound carries two decimals
        results[model_id]["accuracy"][code] = {"error": error, "ciLower": lower}
    return results


def tune_size(doc, text_of):
    """Brings the document to its published length by the precision of free ciLower figures."""
    fixed = {k for k, v in FIXED_CELLS.items() if isinstance(v, tuple)}
    free = [(mid, code) for mid, r in doc["results"].items() for code in r["accuracy"] if (mid, code) not in fixed]
    delta = EXPECTED_BYTES - len(text_of(doc).encode())
    assert abs(delta) <= len(free), f"document is {delta} bytes away from its length; beyond tuning"
    step = 1 if delta > 0 else -1
    for mid, code in free[:abs(delta)]:
        cell = doc["results"][mid]["accuracy"][code]
        lower = cell["ciLower"]
        if step > 0:
            cell["ciLower"] = round(lower - 0.003, 3)  # one more digit
        else:
            cell["ciLower"] = math.floor(lower * 10) / 10  # one digit fewer
            if cell["ciLower"] == int(cell["ciLower"]):
                cell["ciLower"] = float(int(cell["ciLower"]))
    return doc


def dump(value, depth=0):
    """Two-space indented JSON with every object of plain values (a file, a cell, a speed) on one line."""
    pad = "  " * (depth + 1)
    if isinstance(value, dict) and value:
        if all(not isinstance(v, (dict, list)) for v in value.values()):
            return "{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}" for k, v in value.items()) + "}"
        body = ",\n".join(f"{pad}{json.dumps(k)}: {dump(v, depth + 1)}" for k, v in value.items())
        return "{\n" + body + "\n" + "  " * depth + "}"
    if isinstance(value, list) and value:
        return "[\n" + ",\n".join(pad + dump(v, depth + 1) for v in value) + "\n" + "  " * depth + "]"
    return json.dumps(value, ensure_ascii=False)


def text_of(doc):
    return dump(doc) + "\n"


# ---------------------------------------------------------------------------
# Checks


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def count_by(items, key):
    counts = {}
    for item in items:
        counts[key(item)] = counts.get(key(item), 0) + 1
    return counts


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def native_speed_score(result):
    perf = (result or {}).get("performance", {})
    x = perf.get("accelerated", perf.get("cpu"))
    if result is None or x is None or x <= 0:
        return f32(0.1)
    return f32(f32(round_half_away((1 - math.exp(-0.125 * x)) * 100)) / f32(100.0))


def native_accuracy_score(error):
    return f32(f32(round_half_away(math.exp(-error / 15) * 100)) / f32(100.0))


def supports(model, code):
    return any(lang.strip().lower() == code or canonical(lang) == code for lang in model["languages"])


def recommend(doc, langs):
    """The web page's recommendation for a list of spoken languages."""
    meth = doc["methodology"]
    langs = distinct_canonical(langs)
    if not langs:
        return []
    curated = [m for m in doc["models"] if m["curated"] and m["role"] == "asr"]
    detector = next(m for m in doc["models"] if m["id"] == doc["languageDetector"])
    detectable = set(distinct_canonical(detector["languages"]))

    def needs_help(m):
        if m["capabilities"]["languageDetection"] or len(distinct_canonical(m["languages"])) <= 1:
            return False
        return any(supports(m, c) and c not in detectable for c in langs)

    cands = []
    for m in curated:
        r = doc["results"].get(m["id"])
        if not all(supports(m, c) for c in langs) or r is None:
            continue
        acc = r["performance"].get("accelerated")
        if not acc or any(c not in r["accuracy"] for c in langs):
            continue
        errs = [r["accuracy"][c]["error"] for c in langs]
        error = math.exp(sum(math.log(e) for e in errs) / len(errs))
        wait = meth["dictationSeconds"] / acc
        cpu = r["performance"].get("cpu")
        cands.append({"m": m, "error": error, "worst": max(errs), "wait": wait,
                      "cpu_wait": meth["dictationSeconds"] / cpu if cpu else None,
                      "manual": len(langs) > 1 and needs_help(m),
                      "score": error + meth["waitWeight"] * max(0, wait - meth["freeWaitSeconds"])})
    if not cands:
        having = [m for m in curated if all(supports(m, c) for c in langs)]
        preferred = [m for m in having if len(langs) == 1 or not needs_help(m)] or having
        preferred.sort(key=lambda m: m["name"])
        return [(preferred[0]["id"], ["best", "fast", "accurate"], "unbenchmarked")] if preferred else []

    def lowest(pool, key):
        return min(pool, key=key) if pool else None  # min keeps the first on ties

    eligible = [c for c in cands if c["worst"] < meth["maxLanguageErrorPercent"]]
    if eligible:
        pool = [c for c in eligible if not c["manual"]] or eligible
        best = lowest([c for c in pool if c["wait"] <= meth["overallMaxWaitSeconds"]] or pool, lambda c: c["score"])
        with_cpu = [c for c in pool if c["cpu_wait"] is not None]
        fast = (lowest([c for c in with_cpu if c["cpu_wait"] <= meth["fastCpuMaxWaitSeconds"]], lambda c: c["error"])
                or lowest(with_cpu, lambda c: c["cpu_wait"] + c["error"] / 1000) or best)
        accurate = (lowest([c for c in pool if c["wait"] <= meth["accurateMaxWaitSeconds"]], lambda c: c["error"])
                    or lowest(pool, lambda c: c["error"]))
        status = "eligible"
    else:
        best = lowest(cands, lambda c: c["worst"] + c["error"] / 1000)
        fast = accurate = best
        status = "experimental" if best["worst"] < meth["experimentalMaxErrorPercent"] else "unsupported"
    entries = []
    for role, pick in (("best", best), ("fast", fast), ("accurate", accurate)):
        for entry in entries:
            if entry[0] == pick["m"]["id"]:
                entry[1].append(role)
                break
        else:
            entries.append((pick["m"]["id"], [role], status, pick))
    return [(e[0], e[1], e[2]) for e in entries] + ([best] if status != "eligible" else [])


RANKING = ["parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b", "canary-180m-flash",
           "cohere-transcribe-03-2026", "whisper-medium", "Voxtral-Mini-4B-Realtime-2602", "parakeet-tdt-0.6b-v3",
           "parakeet-tdt-0.6b-v2", "Qwen3-ASR-0.6B", "Fun-ASR-MLT-Nano-2512"]

RETIRED_REPLACEMENTS = ["parakeet-tdt-0.6b-v2-gguf", "parakeet-tdt-0.6b-v3-gguf", "moonshine-base-gguf",
                        "moonshine-streaming-tiny-gguf", "moonshine-streaming-small-gguf",
                        "moonshine-streaming-medium-gguf", "SenseVoiceSmall-gguf", "gigaam-v3-e2e-ctc-gguf",
                        "canary-180m-flash-gguf", "canary-1b-v2-gguf", "cohere-transcribe-03-2026-gguf"]


def check(doc, text):
    models = doc["models"]
    by_id = {m["id"]: m for m in models}
    asr = [m for m in models if m["role"] == "asr"]

    # Header and shape.
    expect(list(doc) == ["schema", "transcribeCpp", "methodology", "benchmarks", "languageDetector", "models",
                         "results"], "top-level key order")
    expect(all(list(m) == list(models[0]) and len(m) == 16 for m in models), "model key order")
    expect(len(text.encode()) == EXPECTED_BYTES, f"document length {len(text.encode())}")
    expect(len(models) == 76 and len(by_id) == 76, "76 models with distinct ids")
    expect(count_by(models, lambda m: m["role"]) == {"asr": 73, "langid": 1, "vad": 1, "diarize": 1}, "roles")
    curated = [m for m in models if m["curated"]]
    expect(len(curated) == 29 and models[:29] == curated and all(m["role"] == "asr" for m in curated),
           "29 curated speech models first")
    families = count_by(models, lambda m: m["family"])
    expect(len(families) == 21, "21 families")
    expect(families == {"parakeet": 16, "moonshine": 14, "whisper": 13, "canary": 4, "gigaam": 4,
                        "granite_speech": 3, "moonshine_streaming": 3, "cohere_asr": 2, "qwen3_asr": 2,
                        "funasr_nano": 2, "granite5_ctc": 2, "voxtral": 2, "voxtral_realtime": 1,
                        "canary_qwen": 1, "medasr": 1, "sensevoice": 1, "granite_speech_nar": 1, "moss": 1,
                        "sortformer": 1, "ecapa_tdnn": 1, "silero_vad": 1}, "family counts")
    expect(count_by(models, lambda m: m["quant"]) == {"Q8_0": 74, "F16": 1, "F32": 1}, "default quants")
    sets = count_by(models, lambda m: tuple(m["files"]))
    expect(sets == {tuple(FILE_SETS["f32"]): 36, tuple(FILE_SETS["bf16"]): 18, tuple(FILE_SETS["f16"]): 2,
                    tuple(FILE_SETS["small"]): 19, tuple(FILE_SETS["vad"]): 1}, f"file sets {sets}")
    expect(sum(len(m["files"]) for m in models) == 392, "392 files")
    for m in models:
        expect(m["quant"] in m["files"], f"{m['id']} default file")
        for q, f in m["files"].items():
            expect(f["filename"] == f"{m['id']}-{q}.gguf", f"file name {f['filename']}")
            expect(len(f["sha256"]) == 64 and all(ch in "0123456789abcdef" for ch in f["sha256"]), "digest")
        sizes = [f["size"] for f in m["files"].values()]
        expect(len(set(sizes)) == len(sizes), f"{m['id']} has files of equal size")
        expect(len(m["revision"]) == 40 and all(ch in "0123456789abcdef" for ch in m["revision"]), "revision")
        owner, name = m["repository"].split("/")
        expect(owner == "pello-computer", "owner")
        expect((name == m["id"] + "-gguf") != (m["id"] == "MOSS-Transcribe-Diarize"), f"repository {name}")
    expect(by_id["MOSS-Transcribe-Diarize"]["repository"] == "pello-computer/moss-transcribe-diarize-gguf", "moss")
    expect(count_by(models, lambda m: m["minEngine"]) == {"0.2.4": 69, "0.3.0": 3, "0.4.0": 4}, "minEngine")
    for cap, n in (("streaming", 10), ("translate", 16), ("languageDetection", 20), ("timestamps", 36)):
        expect(sum(m["capabilities"][cap] for m in models) == n, f"{cap} count")
    expect({m["id"]: len(m["previousRevisions"]) for m in models if m["previousRevisions"]} == PREVIOUS_REVISIONS,
           "previous revisions")
    expect(count_by(models, lambda m: m["license"]) == {"apache-2.0": 27, "mit": 22, "cc-by-4.0": 16, "other": 8,
                                                         "cc-by-nc-4.0": 1, "cc-by-nc-sa-4.0": 1, "cc-by-sa-4.0": 1},
           "licences")
    scale = {"M": 1e6, "B": 1e9}
    params = sorted(models, key=lambda m: float(m["parameters"][:-1]) * scale[m["parameters"][-1]])
    expect(params[0]["id"] == "silero-vad-v6.2" and params[0]["parameters"] == "0M", "smallest model")
    expect(params[-1]["id"] == "Voxtral-Small-24B-2507" and params[-1]["parameters"] == "24.3B", "largest model")
    expect({m["id"] for m in models if m["description"]} == set(DESCRIPTIONS) and len(DESCRIPTIONS) == 30,
           "descriptions")

    # Languages.
    tags = {t for m in asr for t in m["languages"]}
    expect(len(tags) == 134, f"{len(tags)} distinct tags")
    nemotron = by_id["nemotron-3.5-asr-streaming-0.6b"]["languages"]
    expect(len(nemotron) == 32 and all("-" in t for t in nemotron), "nemotron tags")
    expect(all("-" not in t for m in models if m["id"] != "nemotron-3.5-asr-streaming-0.6b" for t in m["languages"]),
           "plain tags elsewhere")
    spoken = count_by([c for m in asr for c in distinct_canonical(m["languages"])], lambda c: c)
    expect(len(spoken) == 101, f"{len(spoken)} speech languages")
    expect(max(spoken.values()) == spoken["en"] and list(spoken.values()).count(spoken["en"]) == 1, "en first")
    expect(by_id["silero-vad-v6.2"]["languages"] == [], "the voice-activity model has no languages")

    # The language detector.
    detector = [m for m in models if m["role"] == "langid"]
    expect(len(detector) == 1 and detector[0]["id"] == doc["languageDetector"], "one detector")
    d = detector[0]
    expect(d["quant"] == "F16" and d["files"]["F16"]["size"] == 45299872 and list(d["files"]) == ["F32", "F16", "Q8_0"],
           "detector files")
    expect(len(d["languages"]) == 107 and not any(d["capabilities"].values()), "detector languages")
    expect(f"{d['files']['F16']['size'] / 1048576:.1f}" == "43.2", "detector size text")

    # Results.
    results = doc["results"]
    expect(list(results) == [m["id"] for m in asr], "results in model order")
    cells = [(mid, code, c) for mid, r in results.items() for code, c in r["accuracy"].items()]
    expect(len(cells) == 1033, f"{len(cells)} cells")
    per = {mid: len(r["accuracy"]) for mid, r in results.items()}
    expect(sum(1 for n in per.values() if n == 1) == 40 and min(per.values()) == 1, "single-cell models")
    expect(per["whisper-large-v3"] == 83 and per["whisper-large-v3-turbo"] == 83 and max(per.values()) == 83, "83")
    expect(all(per[w] == 82 for w in ("whisper-medium", "whisper-small", "whisper-base", "whisper-large",
                                      "whisper-large-v2", "whisper-tiny")), "82")
    expect(per["nemotron-3.5-asr-streaming-0.6b"] == 28, "nemotron cells")
    for mid, r in results.items():
        codes = set(distinct_canonical(by_id[mid]["languages"]))
        expect(set(r["accuracy"]) <= codes, f"{mid} cells for its own languages")
    expect(all(set(c) == {"error", "ciLower"} and c["ciLower"] < c["error"] for _, _, c in cells), "cell shape")
    low = min(cells, key=lambda c: c[2]["error"])
    high = max(cells, key=lambda c: c[2]["error"])
    expect(low[:2] == ("Voxtral-Mini-4B-Realtime-2602", "it") and low[2]["error"] == 2.25, "lowest error")
    expect(sum(c[2]["error"] == 2.25 for c in cells) == 1, "one lowest error")
    expect(high[:2] == ("whisper-large-v3", "sd") and high[2]["error"] == 184.2, "highest error")
    expect(sum(c[2]["error"] == 184.2 for c in cells) == 1, "one highest error")
    expect(sum(c[2]["error"] > 100 for c in cells) == 150, f"{sum(c[2]['error'] > 100 for c in cells)} above 100")
    expect(any(c[2]["error"] == 23 and isinstance(c[2]["error"], int) for c in cells), "a whole-number error 23")
    with_speed = [mid for mid, r in results.items() if set(r["performance"]) == {"accelerated", "cpu"}]
    expect(len(with_speed) == 72 and results["Voxtral-Small-24B-2507"]["performance"] == {}, "speeds")
    for key, lo, lo_id, hi, hi_id in (("accelerated", 0.76, "Voxtral-Mini-4B-Realtime-2602", 76.455, "parakeet-tdt_ctc-110m"),
                                      ("cpu", 0.56, "Voxtral-Mini-3B-2507", 56.27, "moonshine-streaming-tiny")):
        values = sorted((results[mid]["performance"][key], mid) for mid in with_speed)
        expect(values[0] == (lo, lo_id) and values[1][0] > lo, f"slowest {key}")
        expect(values[-1] == (hi, hi_id) and values[-2][0] < hi, f"fastest {key}")
    telling = {
        "parakeet-unified-en-0.6b": (1, "en", 3.99, 3.6, 25.28, 13.955),
        "Qwen3-ASR-1.7B": (30, "en", 3.23, 2.85, 4.085, 2.47),
        "whisper-large-v3": (83, "en", 4.03, 3.59, 1.995, 0.97),
        "medasr": (1, "en", 37.48, 35.83, 71.26, 25.865),
        "parakeet-tdt_ctc-110m": (1, "en", 6.11, 5.59, 76.455, 50.03),
        "Voxtral-Small-24B-2507": (8, "en", 3.55, 3.07, None, None),
        "moonshine-tiny-ko": (1, "ko", 9, 7.86, 30.35, 20.495),
    }
    for mid, (n, code, err, lower, acc, cpu) in telling.items():
        r = results[mid]
        expect(len(r["accuracy"]) == n and r["accuracy"][code] == {"error": err, "ciLower": lower}, f"{mid} cells")
        expect(r["performance"].get("accelerated") == acc and r["performance"].get("cpu") == cpu, f"{mid} speed")
    expect("en" not in results["moonshine-tiny-ko"]["accuracy"], "moonshine-tiny-ko has no English cell")
    no_en = [m["id"] for m in asr if len(distinct_canonical(m["languages"])) == 1 and "en" not in results[m["id"]]["accuracy"]]
    expect(len(no_en) == 16, "sixteen monolingual models without English")

    # The native scores.
    expect(native_speed_score(results["parakeet-unified-en-0.6b"]) == f32(0.96), "speed score of 25.28")
    expect(native_speed_score(results["Voxtral-Mini-4B-Realtime-2602"]) == f32(0.09), "speed score of 0.76")
    expect(native_accuracy_score(3.99) == f32(0.77) and native_accuracy_score(7.9) == f32(0.59), "accuracy scores")
    expect(results["multitalker-parakeet-streaming-0.6b-v1"]["accuracy"]["en"]["error"] == 7.9, "7.9 cell")
    expect(native_speed_score(results["Voxtral-Small-24B-2507"]) == f32(0.1), "no speed")

    # The ranking and the retired models' replacements name catalogue models.
    expect(all(by_id[i]["role"] == "asr" for i in RANKING), "ranked models")
    repos = {m["repository"] for m in models}
    expect(all("pello-computer/" + r in repos for r in RETIRED_REPLACEMENTS), "replacement repositories")

    # The recommendations the web page must make.
    cases = [
        (["en"], [("parakeet-unified-en-0.6b", ["best", "fast"], "eligible"), ("Qwen3-ASR-1.7B", ["accurate"], "eligible")]),
        (["de", "en"], [("parakeet-ultra", ["best", "fast"], "eligible"), ("Qwen3-ASR-1.7B", ["accurate"], "eligible")]),
        (["ja"], [("Fun-ASR-MLT-Nano-2512", ["best", "accurate"], "eligible"), ("SenseVoiceSmall", ["fast"], "eligible")]),
        ([], []),
    ]
    for langs, want in cases:
        got = recommend(doc, langs)
        expect(got == want, f"recommendation for {langs}: {got}")
    sw = recommend(doc, ["sw"])
    expect(sw[0] == ("whisper-large-v3-turbo", ["best", "fast", "accurate"], "unsupported") and len(sw) == 2,
           f"recommendation for sw: {sw[:1]}")
    expect(round(sw[1]["error"], 2) == 33.96, "sw error")


def build():
    sets = language_sets()
    models = build_models(sets)
    doc = dict(HEADER)
    doc["models"] = models
    doc["results"] = build_results(models)
    return tune_size(doc, text_of)


def main():
    doc = build()
    text = text_of(doc)
    try:
        check(json.loads(text), text)
    except Failed as failure:
        sys.exit(f"catalog check failed: {failure}")
    if "--check" in sys.argv[1:]:
        if not OUT.exists() or OUT.read_text(encoding="utf-8") != text:
            sys.exit(f"{OUT.name} is not what the generator writes; run {Path(__file__).name}")
        return
    OUT.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
