"""The real agent program against a relay and a viewer that are not the project's own: written
from the protocol alone, in Python (aiohttp, cryptography, PyAV), on a private Xvfb."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import protocol as p  # noqa: E402
from agent import Agent, Xvfb  # noqa: E402
from relay import LoopThread, Relay  # noqa: E402
from viewer import Viewer  # noqa: E402

ENROLMENT_CODE = "482915"
HOST_NAME = "Poste de test"
# The shared screen's colour, and how far the decoded pictures may stray from it (4:2:0 and
# limited-range conversions, the cursor drawn in).
PAINT = "#3366cc"
PAINTED = (0x33, 0x66, 0xCC)
TOLERANCE = 16

CLOSED_BY_OPERATOR = "session close par l'opérateur (4001 operator_closed)"
EXPIRED = "session expirée (§5, 4408 session_expired)"
FINGERPRINT_REFUSED = "empreinte refusée par le client (§5)"
NETWORK_LOST = "lien réseau perdu"


class PeerWords(unittest.TestCase):
    """This peer's own word derivation, against the published vectors of the word list."""

    def test_published_vectors(self):
        for raw, words in [
            ("000000000000", "abaisser abaisser abaisser abaisser"),
            ("FFFFFFFFFFFF", "zoologie zoologie zoologie zoologie"),
            ("FFFFFFFFFFF0", "zoologie zoologie zoologie zoologie"),
            ("002000000000", "abandon abaisser abaisser abaisser"),
            ("0123456789AB", "abreuver barrage espece associer"),
            ("DEADBEEFCAFE", "soldat frotter plomb marathon"),
        ]:
            with self.subTest(raw=raw):
                self.assertEqual(p.fingerprint_words(bytes.fromhex(raw)), words.split())


class AgentAgainstAnotherPeer(unittest.TestCase):
    def setUp(self):
        self.loop = LoopThread()
        self.addCleanup(self.loop.stop)
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.xvfb.paint(PAINT)
        self.agent = None

    def start_relay(self, **options):
        relay = Relay(self.loop, **options).start()
        self.addCleanup(relay.stop)
        relay.context = self.agent_output
        return relay

    def start_agent(self, relay):
        self.agent = Agent(self.xvfb.display, relay.url)
        self.addCleanup(self.agent.stop)
        return self.agent

    def join(self, relay, code=None, host_id=None):
        viewer = Viewer(self.loop, relay.viewer_url)
        viewer.context = self.agent_output
        self.addCleanup(lambda: self.loop.run(viewer.close()))
        return viewer.join(code=code, host_id=host_id)

    def agent_output(self):
        return "; the agent printed:\n" + self.agent.output[-4000:] if self.agent else ""

    def assert_pictures(self, viewer):
        """A decoded picture of the shared screen, of MEDIA_CONFIG's size, in its colour."""
        viewer.wait(lambda: viewer.decoded, 30, "a decoded picture")
        self.assertEqual(viewer.received[:2], [p.MEDIA_CONFIG, p.VIDEO])
        self.assertTrue(viewer.samples[0][1], "the first picture is not a key frame")
        config = viewer.media_configs[0]
        width, height, colour = viewer.decoded[0]
        self.assertEqual((width, height), (config["width"], config["height"]))
        self.assertEqual((width, height), (640, 480))
        for got, painted in zip(colour, PAINTED):
            self.assertLess(abs(got - painted), TOLERANCE, (colour, PAINTED))
        self.assertEqual(viewer.undecodable, 0)

    def request_session(self, relay, number=1):
        agent = self.agent
        agent.choose("Demander un code de séance")
        conn = relay.wait_connection(number)
        return conn

    def enrol(self, relay, compare_words):
        """The ceremony up to the person's confirmation; returns (connection, viewer)."""
        agent = self.agent
        agent.choose("Rattacher cet ordinateur")
        agent.wait_screen("Code de rattachement à six chiffres")
        agent.type(ENROLMENT_CODE)
        agent.wait_screen("Nom de cet ordinateur, tel qu'il apparaîtra chez votre entreprise")
        agent.type(HOST_NAME)
        agent.choose("Non (recommandé)")
        agent.wait_screen("Code accepté. Votre interlocuteur va le saisir de son côté.")
        conn = relay.wait_connection(1)
        self.assertEqual(conn.mode, "enrolling")
        self.assertEqual(conn.hello["enrolment_code"], ENROLMENT_CODE)
        viewer = self.join(relay, code=ENROLMENT_CODE)
        screen = agent.wait_screen("Ce sont bien ces quatre mots")
        if compare_words:
            self.assertEqual(agent.words(screen), viewer.words)
        agent.choose("Ce sont bien ces quatre mots")
        agent.wait_screen("Cet ordinateur est rattaché")
        return conn, viewer

    def test_anonymous_session_to_decoded_pictures_then_the_technician_leaves(self):
        relay = self.start_relay()
        agent = self.start_agent(relay)
        conn = self.request_session(relay)
        self.assertEqual(conn.mode, "anonymous")
        self.assertEqual(agent.code(), conn.code)

        viewer = self.join(relay, code=conn.code)
        screen = agent.wait_screen("Ce sont bien ces quatre mots")
        self.assertEqual(agent.words(screen), viewer.words)
        self.assertIn(viewer.operator, screen)
        agent.choose("Ce sont bien ces quatre mots")
        self.assert_pictures(viewer)

        viewer.leave()
        relay.wait_end(conn)
        self.assertEqual(conn.relay_closed_with, p.OPERATOR_CLOSED)
        message, support, screen = agent.ended()
        self.assertEqual(support[0], CLOSED_BY_OPERATOR, screen)
        self.assertTrue(message.startswith("Votre interlocuteur a mis fin à la séance."), screen)
        self.assertNotIn(NETWORK_LOST, support, screen)

    def test_code_expires_while_waiting(self):
        relay = self.start_relay(expires_in=2)
        agent = self.start_agent(relay)
        conn = self.request_session(relay)
        agent.code()
        relay.wait_end(conn)
        self.assertEqual(conn.relay_closed_with, p.SESSION_EXPIRED)
        message, support, screen = agent.ended()
        self.assertEqual(support[0], EXPIRED, screen)
        self.assertTrue(message.startswith("La séance a duré plus longtemps que prévu"), screen)
        self.assertNotIn(NETWORK_LOST, support, screen)

    def test_person_refuses_the_words(self):
        relay = self.start_relay()
        agent = self.start_agent(relay)
        conn = self.request_session(relay)
        viewer = self.join(relay, code=agent.code())
        agent.choose("Ce ne sont PAS les mêmes")

        end = relay.wait_end(conn)
        self.assertEqual(end, ("close",) + p.FINGERPRINT_REJECTED)
        viewer.wait(lambda: viewer.closed, 10, "the relay's close")
        self.assertEqual(viewer.closed, p.FINGERPRINT_REJECTED)
        # Nothing was shared.
        self.assertFalse({p.MEDIA_CONFIG, p.VIDEO} & set(conn.received))
        self.assertEqual(viewer.received, [])
        _message, support, screen = agent.ended()
        self.assertEqual(support[0], FINGERPRINT_REFUSED, screen)

    def test_enrolment_announces_the_identity_then_closes_as_client(self):
        # Once HOST_IDENTITY came, the relay reads the ceremony's socket slowly: the ceremony's
        # close must still arrive.
        completion, pin, announced, end = self.enrolment_outcome(
            slow_read_from_environment(), compare_words=True)
        self.assertEqual(completion["name"], HOST_NAME)
        self.assertIs(completion["force_allowed"], False)
        self.assertIsNotNone(announced, "no HOST_IDENTITY" + self.agent_output())
        self.assertEqual(announced["host_id"], completion["host_id"])
        self.assertEqual(p.b64url_decode(announced["identity"], 32), pin["identity"])
        self.assertEqual(end, ("close",) + p.CLIENT_CLOSED, self.agent_output())

    def enrolment_outcome(self, slow_read, compare_words):
        """One ceremony: (completion, pin, HOST_IDENTITY or None, how the connection ended or
        None). Also what bench/enrolment_runs.py counts."""
        relay = self.start_relay(enrolment_codes={ENROLMENT_CODE}, slow_read=slow_read)
        self.start_agent(relay)
        conn, viewer = self.enrol(relay, compare_words)
        completion = relay.wait(lambda: relay.completions and relay.completions[0], 10,
                                "the enrolment's completion")
        self.assertEqual(completion["session_id"], conn.session_id)
        pin = relay.pins[completion["host_id"]]
        try:
            end = relay.wait_end(conn, 15)
        except AssertionError:
            end = None
        # The relay forwards what it reads at once: once the connection is over, the viewer
        # has had all it will get.
        try:
            viewer.wait(lambda: viewer.host_identity or viewer.closed, 5,
                        "HOST_IDENTITY or the close")
        except AssertionError:
            pass
        return completion, pin, viewer.host_identity, end

    def test_enrolled_host_attests_each_connection_and_after_a_dropped_link(self):
        relay = self.start_relay(enrolment_codes={ENROLMENT_CODE})
        agent = self.start_agent(relay)
        self.enrol(relay, compare_words=False)
        completion = relay.wait(lambda: relay.completions and relay.completions[0], 10,
                                "the enrolment's completion")
        host_id = completion["host_id"]
        agent.choose("Terminer")

        first = self.request_session(relay, 2)
        self.assertEqual((first.mode, first.attestation, first.host_id),
                         ("enrolled", "valid", host_id))
        agent.wait_screen("Cet ordinateur est prêt")
        # The link drops: the host comes back by itself, with an attestation for the new key.
        relay.drop_agent(first)
        again = relay.wait_connection(3, 20)
        self.assertEqual((again.mode, again.attestation, again.host_id),
                         ("enrolled", "valid", host_id))
        self.assertNotEqual(again.hello["pubkey"], first.hello["pubkey"])
        self.assertNotEqual(again.hello["host"]["nonce"], first.hello["host"]["nonce"])

        viewer = self.join(relay, host_id=host_id)
        agent.choose("J'accepte de partager mon écran")
        self.assert_pictures(viewer)
        agent.choose(agent.stop_label())
        self.assertEqual(relay.wait_end(again), ("close",) + p.CLIENT_CLOSED)


def slow_read_from_environment():
    """How the enrolment test's relay reads after HOST_IDENTITY: every OVANE_PEER_SLOW_READ
    seconds (0: at full speed)."""
    seconds = float(os.environ.get("OVANE_PEER_SLOW_READ", "0.5"))
    return seconds if seconds > 0 else None


if __name__ == "__main__":
    unittest.main()
